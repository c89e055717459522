// The host's following of a USB bus: adapters made and initialised for arriving devices, removed for leaving ones.
#include "host/usb_pnp.h"

namespace host {

// The listener is registered for this object's whole lifetime, and the destructor unregisters it.
UsbPnp::UsbPnp(NdisHost& ndis, UsbBus& bus, Driver& driver, AdapterConfig base)
    : ndis_(ndis), bus_(bus), driver_(driver), base_(std::move(base)) {
    bus_.add_listener(this);
}

UsbPnp::~UsbPnp() { bus_.remove_listener(this); }

void UsbPnp::device_arrived(UsbBus& /*bus*/, DEVICE_OBJECT* physical_device_object) {
    ndis_.run_after_handlers("usb arrival", [this, physical_device_object] { arrive(physical_device_object); });
}

void UsbPnp::device_removed(UsbBus& /*bus*/, DEVICE_OBJECT* physical_device_object) {
    ndis_.run_after_handlers("usb removal", [this, physical_device_object] { remove(physical_device_object); });
}

Adapter* UsbPnp::adapter_of(DEVICE_OBJECT* physical_device_object) const {
    for (const Arrival& arrival : arrivals_) {
        if (arrival.physical_device_object == physical_device_object) return arrival.adapter;
    }
    return nullptr;
}

// The arrival is recorded before initialise runs, so a removal handled during the initialise finds
// this adapter and marks it.
void UsbPnp::arrive(DEVICE_OBJECT* physical_device_object) {
    AdapterConfig config = base_;
    config.physical_device_object = physical_device_object;
    Adapter& adapter = driver_.add_adapter(std::move(config));
    // An index is kept, not a reference, because the vector may grow before initialise returns and
    // a reference could then dangle.
    const std::size_t index = arrivals_.size();
    arrivals_.push_back({physical_device_object, &adapter});
    ndis_.add_journal(adapter.name(), "USB device " + BusDevice::from(physical_device_object)->name() + " arrived");
    const NDIS_STATUS status = adapter.initialize();
    arrivals_[index].initialize_status = status;
    // The device may have left while it was initialised: its removal then found an adapter still initialising.
    if (status == NDIS_STATUS_SUCCESS && !arrivals_[index].removed && adapter.restart() == NDIS_STATUS_SUCCESS) {
        arrivals_[index].restarted = true;
    }
}

void UsbPnp::remove(DEVICE_OBJECT* physical_device_object) {
    for (Arrival& arrival : arrivals_) {
        // Entries already removed are skipped, so a repeated removal does not remove an adapter
        // twice. The loop still visits every arrival of this device object.
        if (arrival.physical_device_object != physical_device_object || arrival.removed) continue;
        arrival.removed = true;
        ndis_.add_journal(arrival.adapter->name(),
                          "USB device " + BusDevice::from(physical_device_object)->name() + " removed");
        // The adapter is halted as surprise-removed.
        ndis_.remove_adapter(*arrival.adapter, NdisHaltDeviceSurpriseRemoved);
    }
}

}  // namespace host
