// Register, NIC-memory and configuration-window access to the controller; every access of both layers uses these.
#pragma once

#include "miniport/adapter.h"

// Register read and write. A register outside the mapped space, or before the registers are mapped, reads as all
// ones and is not written.
ULONG reg_read(AdapterContext* ctx, ULONG reg);
void reg_write(AdapterContext* ctx, ULONG reg, ULONG value);

// NIC memory through the configuration-space memory window (0x7C address, 0x84 data).
ULONG nic_mem_read(AdapterContext* ctx, ULONG address);
void nic_mem_write(AdapterContext* ctx, ULONG address, ULONG value);

// True when the management side must stay alive in low power.
bool mgmt_fw_active(AdapterContext* ctx);
