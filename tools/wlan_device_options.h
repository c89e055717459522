// The simulated wireless adapter as the command line shapes it: board options, faults and its state lines.
#pragma once

#include <map>
#include <string>

#include "devices/wlan_usb/wlan_usb_device.h"
#include "host/usb_bus.h"
#include "scenario.h"

namespace tools {

// The --board keys the wireless scenarios read.
inline constexpr const char* kWlanBoardKeys[] = {"speed"};
// Each fault of the adapter's plan for a fault sweep: a trailing N counts transfers on the endpoint from 1, N=0
// block sequence numbers from 0; the descriptor faults name the device and configuration descriptors.
inline constexpr const char* kWlanSweepFaults[] = {
    "fail:0x01:N",   "fail:0x81:N",   "fail:0x02:N",   "fail:0x82:N",
    "stall:0x01:N",  "stall:0x81:N",  "stall:0x02:N",  "stall:0x82:N",
    "hold:0x01:N",   "hold:0x81:N",   "hold:0x02:N",   "hold:0x82:N",
    "refuse:0x01:N", "refuse:0x81:N", "refuse:0x02:N", "refuse:0x82:N",
    "reject-block:N=0", "silence-block:N=0", "remove-on-block:N=0", "descriptor:1", "descriptor:2",
};
// Why `board`'s values for the wireless keys make no board (empty: they do). Keys of other boards are ignored.
std::string wlan_board_refusal(const std::map<std::string, std::string>& board);
// Why a --fault device:... text (without "device:") is not one of the adapter's faults (empty: it is).
std::string wlan_fault_refusal(const std::string& fault_text);

// The device configuration for a scenario starting as `personality`, with --board speed=high|full applied.
// False (the reason in the transcript) when a board key or value is not one of the adapter's.
bool wlan_device_config(ScenarioContext& context, wlan_usb::Personality personality, wlan_usb::WlanUsbConfig& config);
// Applies --fault device:... to the adapter's fault plan; false (the reason in the transcript) for an unknown fault.
bool apply_wlan_faults(ScenarioContext& context, wlan_usb::WlanUsbDevice& device);
// Adds the USB bus's requests in flight to the state view while the scope lives.
[[nodiscard]] ScenarioContext::StateSourceScope add_usb_state(ScenarioContext& context, host::UsbBus& bus);

// Turns the driver's traces on (its hardware-status line expected), and loads its image; null (told) when it cannot.
host::Driver* load_wlan_driver(ScenarioContext& context);
// Halts the adapter, unloads the driver and turns its traces off, each step told.
void unload_wlan_driver(ScenarioContext& context, host::Driver& driver, host::Adapter& adapter);

// The simulated adapter on a USB bus of its own, shaped by the command line, its bus in the state view.
struct WlanRig {
    WlanRig(ScenarioContext& context, const wlan_usb::WlanUsbConfig& config);
    // Tells whether each device fault of the command line fired.
    ~WlanRig();
    WlanRig(const WlanRig&) = delete;
    WlanRig& operator=(const WlanRig&) = delete;
    // Adapter settings: the driver's tracing on, the scenario's string keywords, then the command line's on top;
    // the plugged device's object as the physical device.
    host::AdapterConfig adapter_config(std::initializer_list<std::pair<const char*, const char*>> strings = {}) const;
    // Applies --fault device:..., plugs the device, adds its adapter to `driver` and initialises and restarts it;
    // null (the reason in the transcript) when a step fails.
    host::Adapter* start(host::Driver& driver, std::initializer_list<std::pair<const char*, const char*>> strings = {});

    ScenarioContext& context;
    host::UsbBus bus;
    wlan_usb::WlanUsbDevice device;
    ScenarioContext::StateSourceScope usb_state;
    std::size_t fault_source = 0;  // the transcript's record of whether a device fault acted
};

}  // namespace tools
