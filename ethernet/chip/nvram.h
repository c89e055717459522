// NVRAM, serial EEPROM and OTP access: interface set-up, software arbitration, word reads, paged writes, OTP.
#pragma once

#include "chip/regs_host.h"
#include "chip/regs_nvram.h"
#include "common/adapter.h"

constexpr ULONG NVRAM_IMAGE_SIGNATURE = 0xaa559966;

// One entry of the NVRAM image directory (NVRAM 0x14 + 12 i, i = 0-7).
struct NvramDirEntry {
    ULONG load_address;
    ULONG type_length;  // type in bits 31-24, length in words in bits 21-0
    ULONG nvram_offset;
};
constexpr ULONG NVRAM_DIR_LENGTH_MASK = 0x3fffff;

// Every operation busy-waits: callers run them at PASSIVE or with the adapter otherwise quiet. Results: 0 done,
// 1 failed (arbitration, time-out, protection, an address or size out of range).
void nvram_interface_setup(AdapterContext* ctx);
// The word with the byte at the lowest address in bits 31-24.
ULONG nvram_read(AdapterContext* ctx, ULONG address, ULONG* word);
// count words from address into buffer; 1 unless every word was stored.
ULONG nvram_read_words(AdapterContext* ctx, ULONG address, ULONG* buffer, ULONG count);
// count words (as nvram_read returns them) from address on; stops at the first command that does not complete.
ULONG nvram_write_paged(AdapterContext* ctx, ULONG address, const ULONG* words, ULONG count);
ULONG nvram_find_directory_entry(AdapterContext* ctx, UCHAR type, NvramDirEntry* entry);
void nvram_arbitration_request(AdapterContext* ctx);
ULONG seeprom_read(AdapterContext* ctx, ULONG address, ULONG* word);
ULONG seeprom_write(AdapterContext* ctx, ULONG address, const ULONG* words, ULONG count);
ULONG otp_read(AdapterContext* ctx, ULONG otp_address, ULONG* word);
ULONG otp_command(AdapterContext* ctx, ULONG otp_address, ULONG data);
// The address a read sends to the part (264-byte page parts take page and offset).
ULONG nvram_read_address(AdapterContext* ctx, ULONG address);
