// Scenario wlan_load: loads the wireless driver image, shows its registrations, opens and halts an adapter, unloads.
#include <cstdio>
#include <sstream>
#include <string>

#include "devices/wlan_usb/wlan_usb_device.h"
#include "host/bugcheck_host.h"
#include "host/trace_host.h"
#include "host/usb_bus.h"
#include "scenario.h"

namespace {

// The driver's trace provider (its control GUID) and the handlers it must and must not register.
const GUID kWlanTraceControl = *host::parse_guid("bfa91c93-9e18-497c-971b-490d06089e97");

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string mac_text(const UCHAR* mac) {
    char text[24];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// The host commands the firmware has answered since the last call, as "code/action" pairs.
std::string firmware_commands(wlan_usb::WlanUsbDevice& device) {
    std::string text;
    for (const auto& command : device.firmware()->commands()) {
        char item[24];
        std::snprintf(item, sizeof(item), "%s0x%04x/%u", text.empty() ? "" : " ", command.code, command.action);
        text += item;
    }
    device.firmware()->clear_commands();
    return text.empty() ? "none" : text;
}

std::string hex_text(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

// One adapter from its registry keywords on the simulated adapter running its firmware: initialise, what NDIS was
// told, halt. False when something is off.
bool open_and_halt_adapter(tools::ScenarioContext& context, host::Driver& driver) {
    host::UsbBus bus;
    wlan_usb::WlanUsbConfig device_config;
    device_config.personality = wlan_usb::Personality::firmware;
    // A device that aggregates A-MPDUs (HT capability bit 28), as the adapter's default "Dot11nAggMode" asks.
    device_config.firmware.ht_capability |= 0x10000000;
    wlan_usb::WlanUsbDevice device(bus, device_config);
    device.plug();

    host::AdapterConfig config;
    config.physical_device_object = bus.physical_device_object();
    // The log lines of the open and close reach the transcript; a locally administered address replaces the
    // permanent one. Command-line keywords come on top.
    config.keywords.set_int("EnableTracing", 1);
    config.keywords.set("DebugMask", host::KeywordValue::of_int(0x40000004, true));
    config.keywords.set_string("NetworkAddress", "02A0C6000001");
    context.apply_settings(config.keywords);
    host::Adapter& adapter = driver.add_adapter(config);

    context.transcript.say("initialising " + adapter.name() +
                           " on the simulated adapter running its firmware (the roles stand in)");
    const NDIS_STATUS status = adapter.initialize();
    context.transcript.flush(context.ndis);
    if (status != NDIS_STATUS_SUCCESS) {
        context.transcript.say("initialise failed: " + host::ndis_status_name(status));
        return false;
    }
    const auto* registration = adapter.registration_attributes();
    const auto* general = adapter.general_attributes();
    if (registration == nullptr || general == nullptr) {
        context.transcript.say("the adapter gave no registration or general attributes");
        return false;
    }
    context.transcript.say("state " + std::string(host::to_string(adapter.state())) + "; registration flags " +
                           hex_text(registration->AttributeFlags) + ", check for hang every " +
                           std::to_string(registration->CheckForHangTimeInSeconds) + " s, interface " +
                           (registration->InterfaceType == NdisInterfaceUSB ? "USB" : "other"));
    const bool native = general->MediaType == NdisMediumNative802_11;
    context.transcript.say(std::string("general attributes: medium ") + (native ? "native 802.11" : "802.3") +
                           ", MTU " + std::to_string(general->MtuSize) + ", packet filters " +
                           hex_text(general->SupportedPacketFilters) + ", statistics " +
                           hex_text(general->SupportedStatistics) + ", " +
                           std::to_string(adapter.supported_oids().size()) + " supported OID(s)");
    context.transcript.say("permanent MAC " + mac_text(general->PermanentMacAddress) + ", current MAC " +
                           mac_text(general->CurrentMacAddress));
    context.transcript.say("timers: " + std::to_string(context.ndis.timers().size()));
    context.transcript.say("host commands of the open (code/action): " + firmware_commands(device));

    context.transcript.say("halting " + adapter.name());
    adapter.halt();
    context.transcript.flush(context.ndis);
    context.transcript.say("host commands of the halt (code/action): " + firmware_commands(device));
    context.transcript.say("state " + std::string(host::to_string(adapter.state())) + ", timers left " +
                           std::to_string(context.ndis.timers().size()));
    return native && adapter.state() == host::AdapterState::Halted && context.ndis.timers().empty();
}

}  // namespace

NDIS_HOST_SCENARIO(wlan_load, "tevwlan",
                   "loads the wireless driver, opens and halts an adapter from registry keywords, unloads it") {
    // A trace consumer listens from the start: loading must write nothing.
    host::trace_enable(kWlanTraceControl, 0, 0x1);
    host::Driver* driver = context.load_driver("tevwlan");
    if (driver == nullptr) return false;

    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = driver->characteristics();
    std::ostringstream text;
    text << "characteristics: type 0x" << std::hex << int{c.Header.Type} << std::dec << ", revision "
         << int{c.Header.Revision} << ", size " << c.Header.Size << ", NDIS " << int{c.MajorNdisVersion} << "."
         << int{c.MinorNdisVersion};
    context.transcript.say(text.str());
    context.transcript.say("check-for-hang handler: " + yes_no(c.CheckForHangHandlerEx != nullptr) +
                           ", reset handler: " + yes_no(c.ResetHandlerEx != nullptr) +
                           ", one handler for both OID cancels: " +
                           yes_no(c.CancelOidRequestHandler != nullptr &&
                                  c.CancelOidRequestHandler == c.CancelDirectOidRequestHandler));
    context.transcript.say("selective-suspend handlers registered: " + yes_no(driver->selective_suspend() != nullptr));
    const std::size_t providers = host::trace_registration_count(kWlanTraceControl);
    const std::size_t callbacks = host::bugcheck_callback_count();
    context.transcript.say("trace providers registered: " + std::to_string(providers) +
                           ", bug-check callbacks registered: " + std::to_string(callbacks));
    const std::size_t lines_while_loading = host::trace_messages().size();
    context.transcript.say("trace lines written while loading: " + std::to_string(lines_while_loading));

    const bool adapter_ok = open_and_halt_adapter(context, *driver);

    context.transcript.say("unloading");
    driver->unload();
    context.transcript.flush(context.ndis);
    const std::size_t providers_left = host::trace_registration_count(kWlanTraceControl);
    const std::size_t callbacks_left = host::bugcheck_callback_count();
    context.transcript.say("after unload: trace providers " + std::to_string(providers_left) + ", bug-check callbacks " +
                           std::to_string(callbacks_left) + ", deregistrations " +
                           std::to_string(driver->deregistrations()));
    host::trace_disable(kWlanTraceControl);

    return adapter_ok && c.CheckForHangHandlerEx == nullptr && c.ResetHandlerEx == nullptr && providers == 1 && callbacks == 1 &&
           lines_while_loading == 0 && providers_left == 0 && callbacks_left == 0 && driver->deregistrations() == 1;
}
