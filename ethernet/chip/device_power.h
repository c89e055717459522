// Device power states and wake: the set-power sequence, the wake-pattern table, pattern upload and offload hand-off.
#pragma once

#include "common/adapter.h"

// set_power_state takes the chip's numbering: 0 = D0 ... 3 = D3 (the adapter keeps NDIS values 1-4).
constexpr ULONG CHIP_POWER_D0 = 0;
constexpr ULONG CHIP_POWER_D1 = 1;
constexpr ULONG CHIP_POWER_D2 = 2;
constexpr ULONG CHIP_POWER_D3 = 3;

// Results of the pattern-table operations (the OID layer maps them to NDIS status values).
constexpr ULONG WAKE_PATTERN_OK = 0;
constexpr ULONG WAKE_PATTERN_BAD = 1;        // bad mask length or size, or no such entry
constexpr ULONG WAKE_PATTERN_FULL = 16;
constexpr ULONG WAKE_PATTERN_DUPLICATE = 17;

// 0 when the sequence ran, 1 for a state above 3. halting: 1 from the halt path. Runs at PASSIVE or from a timer
// callback with the adapter otherwise quiet; busy-waits up to a few seconds; takes the chip lock for the function
// status fields.
ULONG set_power_state(AdapterContext* ctx, ULONG state, ULONG halting);

// Bits 0 and 1 when magic-packet or pattern wake is possible, bit 2 for link-change wake.
UCHAR pm_capability_flags(const AdapterContext* ctx);

// The pattern table. mask holds mask_length bytes (1-16); pattern holds pattern_size bytes, the bytes compared
// (1 to 8 x mask_length); selected positions beyond them hold 0. A refused call leaves the table as it was.
ULONG wake_pattern_write(AdapterContext* ctx, ULONG pattern_id, ULONG mask_length, const UCHAR* mask,
                         const UCHAR* pattern, ULONG pattern_size);
ULONG wake_pattern_erase(AdapterContext* ctx, ULONG pattern_id);
ULONG legacy_wake_pattern_add(AdapterContext* ctx, ULONG mask_length, const UCHAR* mask, const UCHAR* pattern,
                              ULONG pattern_size);
ULONG legacy_wake_pattern_remove(AdapterContext* ctx, ULONG mask_length, const UCHAR* mask, const UCHAR* pattern,
                                 ULONG pattern_size);

// Loads the pattern table into the chip's pattern-match memory or hands it to the management firmware.
void mproc_wake_pattern_upload(AdapterContext* ctx);
// Writes the "MSP0" block and the keep-alive slots; the presence bits OR word B, bit 31 when the proxy word is set.
ULONG pm_offload_handoff(AdapterContext* ctx);
