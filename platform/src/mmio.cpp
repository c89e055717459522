// Register mappings over device BARs, host memory windows, and the register accessors that reach the device model.
#include "platform/mmio.h"

#include <cstring>

#include "checks.h"
#include "host/dma_space.h"
#include "host/pci_bus.h"

using host::Machine;
using host::PciBus;

// The output is cleared before any check, so every failure return leaves it null. The checks run
// in this order: IRQL, arguments, injected fault, adapter lookup, BAR containment, mapping.
NDIS_STATUS NdisMMapIoSpace(PVOID* virtual_address, NDIS_HANDLE miniport_adapter_handle,
                            NDIS_PHYSICAL_ADDRESS physical_address, ULONG length) {
    constexpr const char* kCall = "NdisMMapIoSpace";
    if (virtual_address != nullptr) *virtual_address = nullptr;
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return NDIS_STATUS_FAILURE;
    Machine& machine = Machine::current();
    if (virtual_address == nullptr || length == 0) {
        machine.violation(kCall, "null output or zero length");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // When fault injection selects this call, the status it chose is returned instead of mapping
    // anything.
    if (auto failure = machine.faults().should_fail_call(kCall)) return *failure;
    PciBus& bus = PciBus::current();
    host::PciSlot* slot = bus.slot_of_adapter(miniport_adapter_handle);
    if (slot == nullptr) {
        machine.violation(kCall, "the adapter has no PCI function behind it");
        return NDIS_STATUS_FAILURE;
    }
    // The pair from bar_hit is passed to map as the BAR index and the offset inside that BAR. A
    // range that is not wholly inside one of the adapter's BARs gets no pair.
    auto hit = slot->bar_hit(static_cast<std::uint64_t>(physical_address.QuadPart), length);
    if (!hit) return NDIS_STATUS_RESOURCE_CONFLICT;  // not inside one of this adapter's BARs
    void* base = bus.map(*slot, hit->first, hit->second, length, kCall);
    if (base == nullptr) return NDIS_STATUS_RESOURCES;
    *virtual_address = base;
    return NDIS_STATUS_SUCCESS;
}

// The adapter handle plays no part in the unmap; the mapping is found by its address and length
// alone.
void NdisMUnmapIoSpace(NDIS_HANDLE miniport_adapter_handle, PVOID virtual_address, ULONG length) {
    constexpr const char* kCall = "NdisMUnmapIoSpace";
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return;
    (void)miniport_adapter_handle;
    PciBus::current().unmap(virtual_address, length, kCall);
}

// Unlike the NDIS variant, this is allowed up to DISPATCH_LEVEL, ignores the caching type, and
// returns null for zero bytes without reporting it. A device BAR is tried first. Host memory known
// to the DMA space comes next: it is returned at its own address and recorded as a host window, so
// MmUnmapIoSpace can tell the two kinds apart.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical_address, SIZE_T number_of_bytes, MEMORY_CACHING_TYPE cache_type) {
    constexpr const char* kCall = "MmMapIoSpace";
    (void)cache_type;
    if (!platform_checks::irql_at_most(kCall, DISPATCH_LEVEL)) return nullptr;
    Machine& machine = Machine::current();
    if (number_of_bytes == 0) return nullptr;
    if (auto failure = machine.faults().should_fail_call(kCall)) return nullptr;
    const auto address = static_cast<std::uint64_t>(physical_address.QuadPart);
    PciBus& bus = PciBus::current();
    unsigned bar = 0;
    std::uint64_t offset = 0;
    if (host::PciSlot* slot = bus.slot_at(address, number_of_bytes, &bar, &offset)) {
        return bus.map(*slot, bar, offset, number_of_bytes, kCall);
    }
    if (std::byte* host_memory = host::DmaSpace::current().host_address_of(address, number_of_bytes)) {
        bus.add_host_window(host_memory, number_of_bytes);
        return host_memory;
    }
    return nullptr;  // nothing answers at this physical address
}

void MmUnmapIoSpace(PVOID base_address, SIZE_T number_of_bytes) {
    constexpr const char* kCall = "MmUnmapIoSpace";
    if (!platform_checks::irql_at_most(kCall, DISPATCH_LEVEL)) return;
    PciBus& bus = PciBus::current();
    // A host window is only forgotten; anything else is treated as a register mapping and handed
    // to the bus unmap.
    if (bus.remove_host_window(base_address, number_of_bytes)) return;
    bus.unmap(base_address, number_of_bytes, kCall);
}

namespace {

// A device register access when the address lies in a register mapping; false for plain host memory.
bool device_read(const volatile void* reg, unsigned width, const char* call, std::uint32_t* value) {
    // Each register access is a switch point, whether or not it reaches a device.
    if (Machine* machine = Machine::current_or_null()) machine->switch_point();
    PciBus* bus = PciBus::current_or_null();
    if (bus == nullptr) return false;
    host::MmioMapping* mapping = bus->find_mapping(reg, width, call);
    if (mapping == nullptr) return false;
    *value = 0xFFFFFFFF;
    // The distance from the mapping's base is added to the mapping's own BAR offset. For a mapping
    // that starts at BAR offset 0x100, a register at base + 8 reaches the device model at 0x108.
    const auto offset = static_cast<std::uint64_t>(reinterpret_cast<const volatile std::byte*>(reg) - mapping->base);
    if (!mapping->live || offset + width > mapping->length || mapping->slot == nullptr ||
        !mapping->slot->has_device()) {
        return true;  // reported by find_mapping, or the device is gone: reads float high
    }
    *value = mapping->slot->device().mmio_read(mapping->bar, mapping->offset + offset, width);
    return true;
}

bool device_write(volatile void* reg, unsigned width, std::uint32_t value, const char* call) {
    if (Machine* machine = Machine::current_or_null()) machine->switch_point();
    PciBus* bus = PciBus::current_or_null();
    if (bus == nullptr) return false;
    host::MmioMapping* mapping = bus->find_mapping(reg, width, call);
    // A false return means the address is not in any register mapping, and the caller then writes
    // ordinary memory.
    if (mapping == nullptr) return false;
    const auto offset = static_cast<std::uint64_t>(reinterpret_cast<volatile std::byte*>(reg) - mapping->base);
    if (!mapping->live || offset + width > mapping->length || mapping->slot == nullptr ||
        !mapping->slot->has_device()) {
        // A write to a dead or out-of-range mapping is dropped, but it still counts as handled so
        // nothing is written through the pointer.
        return true;
    }
    mapping->slot->device().mmio_write(mapping->bar, mapping->offset + offset, value, width);
    return true;
}

}  // namespace

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) {
    std::uint32_t value;
    if (device_read(reg, 1, "READ_REGISTER_UCHAR", &value)) return static_cast<UCHAR>(value);
    // Reached only when no register mapping covers the address, such as plain host memory or a
    // host window.
    return *reg;
}

USHORT READ_REGISTER_USHORT(volatile USHORT* reg) {
    std::uint32_t value;
    if (device_read(reg, 2, "READ_REGISTER_USHORT", &value)) return static_cast<USHORT>(value);
    return *reg;
}

ULONG READ_REGISTER_ULONG(volatile ULONG* reg) {
    std::uint32_t value;
    if (device_read(reg, 4, "READ_REGISTER_ULONG", &value)) return value;
    return *reg;
}

void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) {
    if (!device_write(reg, 1, value, "WRITE_REGISTER_UCHAR")) *reg = value;
}

void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value) {
    if (!device_write(reg, 2, value, "WRITE_REGISTER_USHORT")) *reg = value;
}

void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) {
    if (!device_write(reg, 4, value, "WRITE_REGISTER_ULONG")) *reg = value;
}
