// The wireless driver loaded into the NDIS host over a simulated adapter on its own USB bus, for the fuzz targets.
#pragma once

#include <memory>
#include <utility>

#include "devices/wlan_usb/wlan_usb_device.h"
#include "frame/pavo_driver.h"
#include "frame/pavo_log.h"
#include "frame/pavo_ndis.h"
#include "fuzz_support.h"
#include "host/machine.h"
#include "host/ndis_host.h"
#include "host/usb_bus.h"

namespace fuzz {

class WlanRig {
public:
    WlanRig() {
        trap_stand_in_reports();
        pavo_init_driver_globals();
        pavo_miniport_driver_handle = nullptr;
        pavo_bugcheck_record = nullptr;
        ndis = std::make_unique<host::NdisHost>(machine);
        driver = &ndis->load(pavo_driver_entry);
    }
    ~WlanRig() {
        if (adapter != nullptr) note("adapter ends %s", host::to_string(adapter->state()));
        if (adapter != nullptr && (adapter->state() == host::AdapterState::Paused ||
                                   adapter->state() == host::AdapterState::Running)) {
            adapter->halt();
        }
        ndis.reset();  // halts and unloads while the device still exists
        device.reset();
        machine.run_until_idle();
        pavo_trace_unregister();
        pavo_init_driver_globals();
    }
    WlanRig(const WlanRig&) = delete;
    WlanRig& operator=(const WlanRig&) = delete;

    // Plugs the device in (a WlanUsbDevice or a model made from one) and adds its adapter, not yet initialised.
    host::Adapter& plug(std::unique_ptr<wlan_usb::WlanUsbDevice> model) {
        device = std::move(model);
        device->plug();
        host::AdapterConfig config;
        config.physical_device_object = bus.physical_device_object();
        adapter = &driver->add_adapter(config);
        return *adapter;
    }
    host::Adapter& plug(wlan_usb::WlanUsbConfig config = firmware_config()) {
        return plug(std::make_unique<wlan_usb::WlanUsbDevice>(bus, std::move(config)));
    }

    // A device that runs the firmware already.
    static wlan_usb::WlanUsbConfig firmware_config() {
        wlan_usb::WlanUsbConfig config;
        config.personality = wlan_usb::Personality::firmware;
        return config;
    }

    // Lets virtual time pass: completions, the main process, timers.
    void settle(std::uint64_t ms = 200) { machine.advance(ms * host::kNsPerMs); }

    host::Machine machine;
    host::UsbBus bus;
    std::unique_ptr<wlan_usb::WlanUsbDevice> device;
    std::unique_ptr<host::NdisHost> ndis;
    host::Driver* driver = nullptr;
    host::Adapter* adapter = nullptr;
};

}  // namespace fuzz
