// PCI configuration space through the NDIS bus-data calls, bounded by the function's configuration space.
#include "platform/pci.h"

#include <cstring>
#include <span>

#include "checks.h"
#include "host/pci_bus.h"

using host::Machine;
using host::PciBus;

namespace {

// Runs the checks shared by both bus-data calls in a fixed order: IRQL, null buffer, requested
// space, planned fault, then the adapter look-up. A null result makes the caller report zero
// bytes. Only a null buffer and an adapter with no PCI function are reported as violations.
// Another space or a planned fault fails without a report.
host::PciSlot* config_slot(const char* call, NDIS_HANDLE adapter, ULONG which_space, PVOID buffer) {
    if (!platform_checks::irql_at_most(call, DISPATCH_LEVEL)) return nullptr;
    Machine& machine = Machine::current();
    if (buffer == nullptr) {
        machine.violation(call, "null buffer");
        return nullptr;
    }
    // The space is checked after the buffer, so a null buffer is reported even when the space is
    // wrong.
    if (which_space != PCI_WHICHSPACE_CONFIG) return nullptr;  // only configuration space is offered
    if (machine.faults().should_fail_call(call)) return nullptr;
    host::PciSlot* slot = PciBus::current().slot_of_adapter(adapter);
    if (slot == nullptr) machine.violation(call, "the adapter has no PCI function behind it");
    return slot;
}

}  // namespace

ULONG NdisMGetBusData(NDIS_HANDLE miniport_adapter_handle, ULONG which_space, ULONG offset, PVOID buffer,
                      ULONG length) {
    host::PciSlot* slot = config_slot("NdisMGetBusData", miniport_adapter_handle, which_space, buffer);
    if (slot == nullptr) return 0;
    // The byte count the slot reports is passed straight back to the driver, so a partial or empty
    // transfer shows in the return value.
    return slot->config_read(offset, std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer), length));
}

ULONG NdisMSetBusData(NDIS_HANDLE miniport_adapter_handle, ULONG which_space, ULONG offset, PVOID buffer,
                      ULONG length) {
    host::PciSlot* slot = config_slot("NdisMSetBusData", miniport_adapter_handle, which_space, buffer);
    if (slot == nullptr) return 0;
    return slot->config_write(offset, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer), length));
}

// Answers only the bus number and the address property; any other property gets
// STATUS_INVALID_PARAMETER_2 with ResultLength left at zero.
NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, ULONG* ResultLength) {
    constexpr const char* kCall = "IoGetDeviceProperty";
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_REQUEST;
    Machine& machine = Machine::current();
    // A null buffer is accepted only with BufferLength 0, so a size probe without a buffer gets
    // through to STATUS_BUFFER_TOO_SMALL.
    if (DeviceObject == nullptr || ResultLength == nullptr || (PropertyBuffer == nullptr && BufferLength != 0)) {
        machine.violation(kCall, "null device object, result length or buffer");
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = 0;
    host::PciSlot* slot = PciBus::current().slot_of(DeviceObject);
    if (slot == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG value = 0;
    switch (DeviceProperty) {
        case DevicePropertyBusNumber: value = slot->bus_number(); break;
        // The slot number goes into the upper 16 bits and the lower 16 bits stay zero; for
        // example, slot 3 gives 0x00030000.
        case DevicePropertyAddress: value = slot->slot_number() << 16; break;  // function 0
        default: return STATUS_INVALID_PARAMETER_2;
    }
    *ResultLength = sizeof(value);
    if (BufferLength < sizeof(value)) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, &value, sizeof(value));
    return STATUS_SUCCESS;
}
