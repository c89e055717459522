// The configuration space through its register-space mirror: capability walk, MSI capability save, restore, report.
#include "chip/config_mirror.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/regs_config.h"
#include "chip/regs_dma.h"
#include "common/tracked_memory.h"
#include "platform/pci.h"

namespace {

// A byte of the configuration space as the register space mirrors it (offsets below 0x100).
UCHAR mirrored_config_byte(AdapterContext* ctx, ULONG offset) {
    // Rounds the offset down to its dword, reads that dword through reg_read, then shifts right by
    // 8 times the byte lane. For example, offset 0x3D reads the dword at 0x3C and returns bits
    // 15-8.
    return static_cast<UCHAR>(reg_read(ctx, offset & ~3u) >> (8 * (offset & 3)));
}

}  // namespace

// Walks the capability list as the register space mirrors it. Each node's ID byte is compared,
// then its next-pointer byte is followed. The hop limit stops a looping list from spinning
// forever. A pointer outside the first/last range ends the walk with 0, and so does a pointer of
// 0.
ULONG pci_mmio_find_capability(AdapterContext* ctx, UCHAR capability_id) {
    // With no register mapping there is nothing to read, so every caller sees "no capability".
    if (ctx->reg_base == nullptr) return 0;
    ULONG pointer = mirrored_config_byte(ctx, PCI_CAPABILITIES_POINTER_OFFSET);
    for (ULONG hops = 0; hops < PCI_CAPABILITY_MAX_HOPS && pointer >= PCI_CAPABILITY_FIRST && pointer <= PCI_CAPABILITY_LAST;
         ++hops) {
        if (mirrored_config_byte(ctx, pointer) == capability_id) return pointer;
        pointer = mirrored_config_byte(ctx, pointer + CAP_NEXT_POINTER);
    }
    return 0;
}

void msi_capability_save(AdapterContext* ctx) {
    const ULONG msi = pci_mmio_find_capability(ctx, PCI_CAPABILITY_ID_MSI);
    if (msi == 0) return;
    // The message control word is the upper half of the capability's first dword. Its bit 7 marks
    // 64-bit addressing, which adds the high-address dword and moves the data field.
    const auto control = static_cast<USHORT>(reg_read(ctx, msi) >> 16);
    const bool is64 = (control & 0x80) != 0;
    ctx->msi_saved_control = control;
    ctx->msi_saved_address_low = reg_read(ctx, msi + MSI_CAP_ADDRESS_LOW);
    ctx->msi_saved_address_high = is64 ? reg_read(ctx, msi + MSI_CAP_ADDRESS_HIGH) : 0;
    ctx->msi_saved_data = static_cast<USHORT>(reg_read(ctx, msi + (is64 ? MSI_CAP_DATA_64 : MSI_CAP_DATA_32)));
}

void msi_control_restore(AdapterContext* ctx) {
    // Only message-based interrupts on families 8 and 9 take this restore. Every other case
    // returns without touching either register.
    if (ctx->interrupt_type != NDIS_CONNECT_MESSAGE_BASED || !family_in(ctx, FAMILY_8, FAMILY_9)) return;
    const ULONG msi = pci_mmio_find_capability(ctx, PCI_CAPABILITY_ID_MSI);
    if (msi != 0) {
        const ULONG header = reg_read(ctx, msi);
        // The saved control is written back only when MSI enable (bit 0) reads clear. The low
        // half, with the ID and next pointer, is written as it was read.
        if (((header >> 16) & 0x1) == 0) {
            reg_write(ctx, msi, (header & 0xFFFF) | (static_cast<ULONG>(ctx->msi_saved_control) << 16));
        }
    }
    // The chip's own MSI mode enable is set here whether or not a capability was found.
    const ULONG mode = reg_read(ctx, REG_MSI_MODE);
    if ((mode & MSI_MODE_ENABLE) == 0) reg_write(ctx, REG_MSI_MODE, mode | MSI_MODE_ENABLE);
}

void msi_capability_read(AdapterContext* ctx, MsiCapabilityReport* report) {
    // The report is zeroed first, so with no capability or MSI disabled every field except the two
    // configuration bytes stays 0.
    NdisZeroMemory(report, sizeof(*report));
    const ULONG msi = pci_mmio_find_capability(ctx, PCI_CAPABILITY_ID_MSI);
    const ULONG control = msi != 0 ? reg_read(ctx, msi) >> 16 : 0;
    if (msi != 0 && (control & 0x1) != 0) {
        const bool is64 = (control & 0x80) != 0;
        report->enabled = 1;
        report->message_mode = 1;
        report->address_low = reg_read(ctx, msi + MSI_CAP_ADDRESS_LOW);
        report->address_high = is64 ? reg_read(ctx, msi + MSI_CAP_ADDRESS_HIGH) : 0;
        report->data = reg_read(ctx, msi + (is64 ? MSI_CAP_DATA_64 : MSI_CAP_DATA_32)) & 0xFFFF;
        // Each count is a 3-bit field plus one. For control 0x0087, (0x87 >> 1) & 7 = 3 gives 4
        // capable, and (0x87 >> 4) & 7 = 0 gives 1 enabled.
        report->messages_capable = ((control >> 1) & 7) + 1;
        report->messages_enabled = ((control >> 4) & 7) + 1;
        return;
    }
    // These two bytes are reached only when the capability is absent or its enable bit is clear.
    report->config_3e = mirrored_config_byte(ctx, CFG_MIN_GRANT);
    report->config_3d = mirrored_config_byte(ctx, CFG_INTERRUPT_PIN);
}

