// The PnP side of the NDIS host for PCI devices: AddDevice, the filter IRP, StartDevice, halt and RemoveDevice.
#include "host/ndis_pnp.h"

#include <cstring>

#include "host/dma_space.h"
#include "platform/pool.h"

namespace host {

namespace {

// Pool tag for the copy of the requirements list that is handed to the miniport.
constexpr ULONG kRequirementsTag = make_tag("PnpR");

// Runs a PnP handler of the adapter's driver at PASSIVE level, as the PnP manager's thread does.
template <typename Fn>
auto call_pnp(Adapter& adapter, Fn&& fn) {
    // Marks the adapter and its driver as running through the Running guard for the whole call. It
    // runs fn on the current processor at PASSIVE_LEVEL and returns fn's result when fn has one.
    NdisHost* host = NdisHost::current_or_null();
    Machine& machine = Machine::current();
    NdisHost::Running running(*host, &adapter, adapter.driver());
    using Result = std::invoke_result_t<Fn>;
    if constexpr (std::is_void_v<Result>) {
        machine.run_on(machine.current_processor(), PASSIVE_LEVEL, [&] { fn(); });
    } else {
        Result result{};
        machine.run_on(machine.current_processor(), PASSIVE_LEVEL, [&] { result = fn(); });
        return result;
    }
}

// Returns null when the adapter has no driver or the driver has no PnP characteristics. Each
// caller then treats the step as having no handler.
const NDIS_MINIPORT_PNP_CHARACTERISTICS* pnp_of(Adapter& adapter) {
    return adapter.driver() != nullptr ? adapter.driver()->pnp_characteristics() : nullptr;
}

std::size_t list_bytes(const IO_RESOURCE_REQUIREMENTS_LIST* list) { return list == nullptr ? 0 : list->ListSize; }

}  // namespace

NDIS_STATUS pnp_add_device(Adapter& adapter) {
    const NDIS_MINIPORT_PNP_CHARACTERISTICS* pnp = pnp_of(adapter);
    // Without an AddDevice handler the step succeeds without calling anything.
    if (pnp == nullptr || pnp->MiniportAddDeviceHandler == nullptr) return NDIS_STATUS_SUCCESS;
    return call_pnp(adapter,
                    [&] { return pnp->MiniportAddDeviceHandler(adapter.handle(), adapter.driver()->context()); });
}

NDIS_STATUS pnp_filter_resource_requirements(Adapter& adapter, PciSlot& slot, PnpArrival* record) {
    Machine& machine = Machine::current();
    const std::vector<std::byte> offered = slot.requirements_list();
    if (record != nullptr) record->requirements_offered = offered;
    const NDIS_MINIPORT_PNP_CHARACTERISTICS* pnp = pnp_of(adapter);
    // Without a filter handler the bus's offered list is assigned unchanged. Otherwise the list
    // the handler leaves in the IRP is the one that gets assigned.
    if (pnp == nullptr || pnp->MiniportFilterResourceRequirementsHandler == nullptr) {
        slot.assign_resources(reinterpret_cast<const IO_RESOURCE_REQUIREMENTS_LIST*>(offered.data()));
        return NDIS_STATUS_SUCCESS;
    }
    // The list travels in pool memory: the miniport may free it and put its own in the IRP.
    void* list = ExAllocatePoolWithTag(NonPagedPoolNx, offered.size(), kRequirementsTag);
    // A failed allocation returns before any handler runs, and the slot gets no resources
    // assigned.
    if (list == nullptr) return NDIS_STATUS_RESOURCES;
    std::memcpy(list, offered.data(), offered.size());
    IRP* irp = IoAllocateIrp(static_cast<CHAR>(adapter.functional_device_object()->StackSize), FALSE);
    if (irp == nullptr) {
        ExFreePool(list);
        return NDIS_STATUS_RESOURCES;
    }
    IO_STACK_LOCATION* stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_FILTER_RESOURCE_REQUIREMENTS;
    irp->IoStatus.Status = STATUS_SUCCESS;
    // IoStatus.Information carries the list pointer into the handler and carries the miniport's
    // replacement back out.
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    const NDIS_STATUS status = call_pnp(
        adapter, [&] { return pnp->MiniportFilterResourceRequirementsHandler(adapter.add_device_context(), irp); });
    auto* filtered = reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(irp->IoStatus.Information);
    // The handler's status does not decide which list is used. Any live pool block left in
    // Information is assigned and freed, while a pointer the ledger does not know is reported and
    // neither assigned nor freed.
    if (filtered == nullptr || machine.ledger().find(filtered) == nullptr) {
        machine.violation("IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
                          "the IRP holds no live pool block as its requirements list");
    } else {
        if (record != nullptr) {
            const auto* bytes = reinterpret_cast<const std::byte*>(filtered);
            // The record copies no more than the pool block holds, even if ListSize claims more.
            const std::size_t size = std::min(list_bytes(filtered), machine.ledger().find(filtered)->size);
            record->requirements_filtered.assign(bytes, bytes + size);
        }
        slot.assign_resources(filtered);
        // The host frees the final list, whether it is its own copy or one the miniport allocated.
        ExFreePool(filtered);
    }
    IoFreeIrp(irp);
    return status;
}

NDIS_STATUS pnp_start_device(Adapter& adapter) {
    const NDIS_MINIPORT_PNP_CHARACTERISTICS* pnp = pnp_of(adapter);
    if (pnp == nullptr || pnp->MiniportStartDeviceHandler == nullptr) return NDIS_STATUS_SUCCESS;
    // A fresh IRP is made for the start. It is freed whatever the handler returns.
    IRP* irp = IoAllocateIrp(static_cast<CHAR>(adapter.functional_device_object()->StackSize), FALSE);
    if (irp == nullptr) return NDIS_STATUS_RESOURCES;
    IO_STACK_LOCATION* stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_START_DEVICE;
    irp->IoStatus.Status = STATUS_SUCCESS;
    const NDIS_STATUS status =
        call_pnp(adapter, [&] { return pnp->MiniportStartDeviceHandler(adapter.add_device_context(), irp); });
    IoFreeIrp(irp);
    return status;
}

void pnp_remove_device(Adapter& adapter) {
    const NDIS_MINIPORT_PNP_CHARACTERISTICS* pnp = pnp_of(adapter);
    // The step is skipped when there is no AddDevice context. A second call after
    // forget_add_device_context therefore does nothing.
    if (pnp == nullptr || pnp->MiniportRemoveDeviceHandler == nullptr || adapter.add_device_context() == nullptr) {
        return;
    }
    call_pnp(adapter, [&] { pnp->MiniportRemoveDeviceHandler(adapter.add_device_context()); });
    adapter.forget_add_device_context();
}

// Points the config at the slot's PDO and assigned resource lists, adds the adapter and binds it
// to the slot. It then runs AddDevice, filter and start in that order.
PnpArrival plug_pci_device(Driver& driver, PciSlot& slot, AdapterConfig config) {
    PnpArrival arrival;
    config.physical_device_object = slot.physical_device_object();
    auto* raw = reinterpret_cast<CM_RESOURCE_LIST*>(const_cast<std::byte*>(slot.assigned_raw().data()));
    auto* translated = reinterpret_cast<CM_RESOURCE_LIST*>(const_cast<std::byte*>(slot.assigned_translated().data()));
    config.resources_raw = raw;
    config.resources_translated = translated;
    // allocated_resources points at the first full descriptor of the slot's translated list.
    config.allocated_resources = &translated->List[0].PartialResourceList;
    Adapter& adapter = driver.add_adapter(std::move(config));
    arrival.adapter = &adapter;
    PciBus::current().bind_adapter(adapter.handle(), slot);
    arrival.add_device = pnp_add_device(adapter);
    // A failed AddDevice returns without the remove and unbind that a failed filter or start gets,
    // so the adapter stays added and bound.
    if (arrival.add_device != NDIS_STATUS_SUCCESS) return arrival;
    arrival.filter = pnp_filter_resource_requirements(adapter, slot, &arrival);
    // Start runs even when filtering failed; arrived() is then false either way.
    arrival.start_device = pnp_start_device(adapter);
    if (!arrival.arrived()) {
        // A refused start ends with a removal, as the PnP manager sends one: AddDevice's context goes back.
        pnp_remove_device(adapter);
        PciBus::current().unbind_adapter(adapter.handle());
        return arrival;
    }
    // The slot is started only once all three steps have succeeded.
    slot.start();
    return arrival;
}

void unplug_pci_device(Adapter& adapter, bool surprise) {
    NdisHost* host = NdisHost::current_or_null();
    if (host == nullptr) return;
    PciBus& bus = PciBus::current();
    // The slot is looked up before the adapter is removed.
    PciSlot* slot = bus.slot_of_adapter(adapter.handle());
    // A surprise removal reaches the miniport as its PnP event before the halt (the host's removal sends it).
    host->remove_adapter(adapter, surprise ? NdisHaltDeviceSurpriseRemoved : NdisHaltDeviceDisabled);
    pnp_remove_device(adapter);
    // An adapter that is bound to no slot still gets its halt and RemoveDevice.
    if (slot == nullptr) return;
    slot->stop();
    bus.unbind_adapter(adapter.handle());
}

}  // namespace host
