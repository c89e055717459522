// Register and NIC-memory access: the direct memory-mapped path and the NIC-memory window.
#include "chip/chip_access.h"

#include "miniport/seam.h"
#include "miniport/tracked_memory.h"
#include "platform/mmio.h"

namespace {

constexpr ULONG kRegisterSpaceSize = 0x10000;
constexpr ULONG kMemoryWindowAddress = 0x7C;
constexpr ULONG kMemoryWindowData = 0x84;

volatile ULONG* register_at(AdapterContext* ctx, ULONG reg) {
    if (ctx->reg_base == nullptr || reg > kRegisterSpaceSize - 4) return nullptr;
    return reinterpret_cast<volatile ULONG*>(ctx->reg_base + reg);
}

}  // namespace

ULONG reg_read(AdapterContext* ctx, ULONG reg) {
    volatile ULONG* at = register_at(ctx, reg);
    return at == nullptr ? 0xFFFFFFFF : READ_REGISTER_ULONG(at);
}

void reg_write(AdapterContext* ctx, ULONG reg, ULONG value) {
    if (reg == 0x400 && ctx->phy_absent) return;
    volatile ULONG* at = register_at(ctx, reg);
    if (at == nullptr) return;
    WRITE_REGISTER_ULONG(at, value);
    ctx->reg_readback = READ_REGISTER_ULONG(at);
}

ULONG nic_mem_read(AdapterContext* ctx, ULONG address) {
    ULONG value = 0;
    NdisAcquireSpinLock(&ctx->reg_window_lock);
    pci_config_write32(ctx, kMemoryWindowAddress, address);
    pci_config_read32(ctx, kMemoryWindowData, &value);
    NdisReleaseSpinLock(&ctx->reg_window_lock);
    return value;
}

void nic_mem_write(AdapterContext* ctx, ULONG address, ULONG value) {
    NdisAcquireSpinLock(&ctx->reg_window_lock);
    pci_config_write32(ctx, kMemoryWindowAddress, address);
    pci_config_write32(ctx, kMemoryWindowData, value);
    NdisReleaseSpinLock(&ctx->reg_window_lock);
}

bool mgmt_fw_active(AdapterContext* ctx) { return seam_call("mgmt_fw_active", ctx, 0) != 0; }
