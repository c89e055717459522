// The PnP side of the NDIS host for PCI devices: a function arrives through the miniport's PnP handlers and leaves.
#pragma once

#include <cstdint>
#include <vector>

#include "host/ndis_host.h"
#include "host/pci_bus.h"

namespace host {

// What happened on the way in, for tests and transcripts.
struct PnpArrival {
    Adapter* adapter = nullptr;
    NDIS_STATUS add_device = NDIS_STATUS_SUCCESS;
    NDIS_STATUS filter = NDIS_STATUS_SUCCESS;
    NDIS_STATUS start_device = NDIS_STATUS_SUCCESS;
    std::vector<std::byte> requirements_offered;   // the list the bus reported
    std::vector<std::byte> requirements_filtered;  // the list the miniport handed back
    bool arrived() const {
        return add_device == NDIS_STATUS_SUCCESS && filter == NDIS_STATUS_SUCCESS &&
               start_device == NDIS_STATUS_SUCCESS;
    }
};

// Makes the adapter of a PCI function (its physical device object, its resources, bound to the slot for the bus
// calls) and runs the driver's PnP handlers. Initialise it afterwards with Adapter::initialize() or start().
PnpArrival plug_pci_device(Driver& driver, PciSlot& slot, AdapterConfig config = {});

// The function leaves: halts the adapter when it is initialised, calls RemoveDevice and forgets the adapter.
// With surprise the miniport hears NdisDevicePnPEventSurpriseRemoved before the halt; a test that wants the device
// gone as well removes it from its model first.
void unplug_pci_device(Adapter& adapter, bool surprise = false);

// The single steps, for tests that drive them one by one.
NDIS_STATUS pnp_add_device(Adapter& adapter);
NDIS_STATUS pnp_filter_resource_requirements(Adapter& adapter, PciSlot& slot, PnpArrival* record = nullptr);
NDIS_STATUS pnp_start_device(Adapter& adapter);
void pnp_remove_device(Adapter& adapter);

}  // namespace host
