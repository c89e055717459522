// The host following a USB bus: adapters initialised for arriving devices, surprise-removed for leaving ones.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/ndis_host.h"
#include "host/usb_bus.h"

namespace host {

class UsbPnp : public UsbBusListener {
public:
    // Follows the bus from now on; `base` is the configuration of every adapter it makes (registry keywords...).
    UsbPnp(NdisHost& ndis, UsbBus& bus, Driver& driver, AdapterConfig base = {});
    ~UsbPnp() override;
    UsbPnp(const UsbPnp&) = delete;
    UsbPnp& operator=(const UsbPnp&) = delete;

    // Told from plug()/unplug(), possibly while a miniport handler waits: acted on once no handler runs.
    void device_arrived(UsbBus& bus, DEVICE_OBJECT* physical_device_object) override;
    void device_removed(UsbBus& bus, DEVICE_OBJECT* physical_device_object) override;

    // One record per device that arrived, in order.
    struct Arrival {
        DEVICE_OBJECT* physical_device_object = nullptr;
        Adapter* adapter = nullptr;
        NDIS_STATUS initialize_status = NDIS_STATUS_PENDING;  // until the initialise has returned
        bool restarted = false;
        bool removed = false;
    };
    const std::vector<Arrival>& arrivals() const { return arrivals_; }
    Adapter* adapter_of(DEVICE_OBJECT* physical_device_object) const;

private:
    void arrive(DEVICE_OBJECT* physical_device_object);
    void remove(DEVICE_OBJECT* physical_device_object);

    NdisHost& ndis_;
    UsbBus& bus_;
    Driver& driver_;
    AdapterConfig base_;
    std::vector<Arrival> arrivals_;
};

}  // namespace host
