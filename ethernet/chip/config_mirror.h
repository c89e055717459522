// The configuration space through its register-space mirror: capability walk, MSI capability save, restore, report.
#pragma once

#include "common/adapter.h"

// The offset of a capability found through the register space, 0 when there is none or no registers are mapped.
ULONG pci_mmio_find_capability(AdapterContext* ctx, UCHAR capability_id);

// What the private diagnostic OID reports about message-signalled interrupts.
struct MsiCapabilityReport {
    ULONG enabled;
    ULONG message_mode;
    ULONG address_high;
    ULONG address_low;
    ULONG data;
    ULONG messages_capable;  // ((control >> 1) & 7) + 1
    ULONG messages_enabled;  // ((control >> 4) & 7) + 1
    UCHAR config_3e;         // with MSI off: configuration bytes 0x3E and 0x3D (through the register space)
    UCHAR config_3d;
};

void msi_capability_save(AdapterContext* ctx);
void msi_control_restore(AdapterContext* ctx);
void msi_capability_read(AdapterContext* ctx, MsiCapabilityReport* report);

