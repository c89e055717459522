// The chip probe, a seam that only reads the identity, maps the registers, takes the revision and reads keywords.
#include "chip/chip_probe.h"

#include "miniport/registry.h"
#include "miniport/seam.h"
#include "miniport/tracked_memory.h"
#include "platform/pci.h"

namespace {

constexpr ULONG kMiscHostControl = 0x68;
constexpr ULONG kProductIdentifier = 0xBC;

}  // namespace

namespace {

ULONG probe_failed(ULONG result) {
    seam_note("hw_probe");
    return result;
}

}  // namespace

ULONG hw_probe(AdapterContext* ctx) {
    ULONG id = 0, subsystem = 0, bar_low = 0, bar_high = 0, misc = 0;
    if (pci_config_read32(ctx, PCI_VENDOR_ID_OFFSET, &id) != 0 ||
        pci_config_read32(ctx, PCI_SUBSYSTEM_VENDOR_OFFSET, &subsystem) != 0 ||
        pci_config_read32(ctx, PCI_BAR0_OFFSET, &bar_low) != 0 ||
        pci_config_read32(ctx, PCI_BAR0_OFFSET + 4, &bar_high) != 0) {
        return probe_failed(NDIS_STATUS_FAILURE);
    }
    ctx->pci_vendor_id = static_cast<USHORT>(id);
    ctx->pci_device_id = static_cast<USHORT>(id >> 16);
    ctx->pci_subsystem_vendor_id = static_cast<USHORT>(subsystem);
    ctx->pci_subsystem_id = static_cast<USHORT>(subsystem >> 16);
    ctx->reg_bar_address.QuadPart = static_cast<LONGLONG>((static_cast<ULONG64>(bar_high) << 32) | (bar_low & ~0xFu));
    // A BAR the firmware never assigned must not be mapped as if physical address 0 were the registers.
    if (ctx->reg_bar_address.QuadPart == 0) return probe_failed(NDIS_STATUS_FAILURE);
    if (const ULONG mapped = map_registers(ctx); mapped != 0) return probe_failed(mapped);

    if (pci_config_read32(ctx, kMiscHostControl, &misc) == 0) {
        ctx->chip_rev_id = misc >> 16;
        ULONG product = 0;
        if ((ctx->chip_rev_id & 0xF000) == 0xF000 && pci_config_read32(ctx, kProductIdentifier, &product) == 0) {
            ctx->chip_rev_id = product;
        }
    }
    ctx->dma_address_limit = ~ULONG64{0};
    if (const ULONG keywords = read_registry_parameters(ctx); keywords != 0) return probe_failed(keywords);
    return seam_call("hw_probe", ctx);
}
