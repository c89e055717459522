// Chip reset, internal-processor halt and block control.
#pragma once

#include "miniport/adapter.h"

ULONG chip_core_reset(AdapterContext* ctx);
void fw_write_reset_signature(AdapterContext* ctx);
void fw_poll_boot_done(AdapterContext* ctx);
bool cpu_halt_all(AdapterContext* ctx, ULONG processor);
bool cpu_pause(AdapterContext* ctx);
void reset_blocks(AdapterContext* ctx);
void core_clock_reset(AdapterContext* ctx);
void chip_reset_for_probe(AdapterContext* ctx);
void mac_stop(AdapterContext* ctx);
