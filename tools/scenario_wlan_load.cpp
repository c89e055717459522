// Scenario wlan_load: loads the wireless driver image, shows its registrations, runs an adapter through its states.
#include <cstdio>
#include <string>

#include "devices/wlan_usb/wlan_usb_device.h"
#include "host/bugcheck_host.h"
#include "host/trace_host.h"
#include "host/usb_bus.h"
#include "scenario.h"
#include "value_names.h"
#include "wlan_device_options.h"

namespace {

std::string yes_no(bool value) { return value ? "yes" : "no"; }

// The caller must pass at least six bytes. The 24-byte buffer holds the 17 characters of the
// formatted address plus the terminator.
std::string mac_text(const UCHAR* mac) {
    char text[24];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// The host commands the firmware has answered since the last call, each by name with its code and action word
// (0 get, 1 set, or the command's own).
std::string firmware_commands(wlan_usb::WlanUsbDevice& device) {
    std::string text;
    // firmware() is dereferenced without a check, so the device must be running the firmware
    // personality.
    for (const auto& command : device.firmware()->commands()) {
        text += (text.empty() ? "" : ", ") + tools::firmware_command_text(command.code) + "/" +
                std::to_string(command.action);
    }
    // Clearing the list means the next call reports only the commands answered after this one.
    device.firmware()->clear_commands();
    return text.empty() ? "none" : text;
}

// One adapter from its registry keywords on the simulated adapter running its firmware: initialise, what NDIS was
// told, restart, pause, restart, idle, halt. False when something is off.
bool open_and_halt_adapter(tools::ScenarioContext& context, host::Driver& driver) {
    wlan_usb::WlanUsbConfig device_config;
    // The device is configured with the firmware personality directly, so no download takes place
    // here.
    if (!tools::wlan_device_config(context, wlan_usb::Personality::firmware, device_config)) return false;
    tools::WlanRig rig(context, device_config);
    if (!tools::apply_wlan_faults(context, rig.device)) return false;
    // The device is plugged in before the adapter is added, so initialise finds it on the bus.
    rig.device.plug();
    // The log lines of the open and close reach the transcript; a locally administered address replaces the
    // permanent one. Command-line keywords come on top.
    host::Adapter& adapter = driver.add_adapter(rig.adapter_config({{"NetworkAddress", "02A0C6000001"}}));

    context.transcript.say("initialising " + adapter.name() +
                           " on the simulated adapter running its firmware (the roles stand in)");
    const NDIS_STATUS status = adapter.initialize();
    context.transcript.flush(context.ndis);
    // A failed initialise ends the adapter run at once with false.
    if (!context.expect_status("initialise", NDIS_STATUS_SUCCESS, status)) return false;
    const auto* registration = adapter.registration_attributes();
    const auto* general = adapter.general_attributes();
    // Both attribute blocks are dereferenced below. If either is missing, the function returns
    // before anything is printed from them.
    if (!context.expect_true("registration and general attributes given",
                             registration != nullptr && general != nullptr))
        return false;
    context.transcript.say(
        "state " + std::string(host::to_string(adapter.state())) + "; registration flags " +
        tools::bits_text(registration->AttributeFlags, tools::kRegistrationAttributeFlags) + ", check for hang every " +
        std::to_string(registration->CheckForHangTimeInSeconds) + " s, interface " +
        (registration->InterfaceType == NdisInterfaceUSB ? "USB" : "other"));
    // The medium decides which packet-filter table names the filter bits. It is also checked at
    // the end as native 802.11.
    const bool native = general->MediaType == NdisMediumNative802_11;
    context.transcript.say(
        std::string("general attributes: medium ") + (native ? "native 802.11" : "802.3") + ", MTU " +
        std::to_string(general->MtuSize) + ", packet filters " +
        tools::bits_text(general->SupportedPacketFilters,
                         native ? tools::kPacketFilters80211 : tools::kPacketFilters8023) +
        ", statistics " + tools::bits_text(general->SupportedStatistics, tools::kStatisticsSupported) + ", " +
        std::to_string(adapter.supported_oids().size()) + " supported OID(s)");
    context.transcript.say("permanent MAC " + mac_text(general->PermanentMacAddress) + ", current MAC " +
                           mac_text(general->CurrentMacAddress));
    context.transcript.say("timers: " + std::to_string(context.ndis.timers().size()));
    context.show_state("after initialise");
    // This first call lists the commands the open sent and clears them. The listing after the halt
    // therefore starts from this point.
    context.transcript.say("host commands of the open (name (code)/action): " + firmware_commands(rig.device));

    // The run state through NDIS's eyes: restart, pause (a send is refused while paused), restart again.
    bool steps_ok = true;
    // step calls the given Adapter member through the pointer, flushes the trace, prints the
    // status and state, and folds a SUCCESS check into steps_ok.
    auto step = [&](const char* what, NDIS_STATUS (host::Adapter::*run)()) {
        const NDIS_STATUS step_status = (adapter.*run)();
        context.transcript.flush(context.ndis);
        context.transcript.say(std::string(what) + ": " + host::ndis_status_text(step_status) + ", state " +
                               host::to_string(adapter.state()));
        steps_ok &= context.expect_status(what, NDIS_STATUS_SUCCESS, step_status);
    };
    step("restart", &host::Adapter::restart);
    steps_ok &= context.expect_equal<std::string>("state after restart", "running", host::to_string(adapter.state()));
    // Pause is done inline rather than through step, and its state is printed before the send
    // below tests it.
    const NDIS_STATUS pause_status = adapter.pause();
    context.transcript.flush(context.ndis);
    context.transcript.say(std::string("pause: ") + host::ndis_status_text(pause_status) + ", state " +
                           host::to_string(adapter.state()));
    steps_ok &= context.expect_status("pause", NDIS_STATUS_SUCCESS, pause_status);
    // The frame is 40 bytes built with the value 0.
    const auto sent = adapter.send({host::Frame(40, 0)});
    const host::SendRecord* refused = sent.empty() ? nullptr : adapter.send_record(sent.front());
    // When no send record exists, or the send has not completed, the status counts as PENDING.
    // That fails the PAUSED check that follows.
    const NDIS_STATUS send_status = refused != nullptr && refused->completed ? refused->status : NDIS_STATUS_PENDING;
    context.transcript.say(std::string("a send while paused: ") + host::ndis_status_text(send_status));
    steps_ok &= context.expect_status("send while paused", NDIS_STATUS_PAUSED, send_status);
    step("restart", &host::Adapter::restart);
    // Selective suspend: the idle adapter sends the USB idle request; NDIS takes it back and the cancel completes it.
    // Idle means no command in flight: the firmware answers what the open and the restart sent first.
    context.machine.advance(100 * host::kNsPerMs);
    const NDIS_STATUS idle_status = adapter.idle_notification(false);
    context.transcript.flush(context.ndis);
    context.transcript.say(std::string("idle notification: ") + host::ndis_status_text(idle_status));
    // The idle request is expected to pend. The cancel just below is what completes it.
    steps_ok &= context.expect_status("idle notification", NDIS_STATUS_PENDING, idle_status);
    adapter.cancel_idle_notification();
    context.transcript.flush(context.ndis);

    // A power-profile change is only logged; a shutdown tells the port-notify hook and leaves the adapter as it is.
    adapter.pnp_event(NdisDevicePnPEventPowerProfileChanged);
    adapter.shutdown(NdisShutdownPowerOff);
    context.transcript.flush(context.ndis);
    context.transcript.say("after a power-profile event and a shutdown notice: state " +
                           std::string(host::to_string(adapter.state())));

    context.transcript.say("halting " + adapter.name());
    adapter.halt();
    context.transcript.flush(context.ndis);
    // This lists every command since the listing after initialise: those of both restarts, the
    // pause, the idle exchange, the shutdown and the halt.
    context.transcript.say("host commands of the halt (name (code)/action): " + firmware_commands(rig.device));
    context.transcript.say("state " + std::string(host::to_string(adapter.state())) + ", timers left " +
                           std::to_string(context.ndis.timers().size()));
    bool ok = steps_ok;
    ok &= context.expect_true("medium", native, "native 802.11", "802.3");
    ok &= context.expect_equal<std::string>("state after halt", "halted", host::to_string(adapter.state()));
    // After a halt, no timer of the adapter may remain registered with NDIS.
    ok &= context.expect_equal<std::size_t>("timers left after halt", 0, context.ndis.timers().size());
    return ok;
}

}  // namespace

// The driver's registrations are counted after the load and again after the unload. Each must be
// one after the load and none after the unload.
NDIS_HOST_SCENARIO(wlan_load, "tevwlan",
                   "loads the wireless driver, runs an adapter from registry keywords through restart, pause and halt, unloads") {
    // A trace consumer listens from the start: loading must write nothing.
    context.enable_traces("tevwlan");
    // The driver reports the firmware's hardware status at error level on every start, zero included.
    context.transcript.expect_error("Hardware_status: 0x0", "the hardware status is logged at error level always");
    host::Driver* driver = context.load_driver("tevwlan");
    if (driver == nullptr) return false;

    // Holding a reference lets the handler checks at the end read the characteristics after the
    // driver has unloaded.
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = driver->characteristics();
    context.transcript.say("characteristics: " + host::object_type_text(c.Header.Type) + ", revision " +
                           std::to_string(c.Header.Revision) + ", size " + std::to_string(c.Header.Size) + ", NDIS " +
                           std::to_string(c.MajorNdisVersion) + "." + std::to_string(c.MinorNdisVersion));
    // The OID-cancel answer is yes only when both cancel handlers are the same non-null pointer.
    context.transcript.say("check-for-hang handler: " + yes_no(c.CheckForHangHandlerEx != nullptr) +
                           ", reset handler: " + yes_no(c.ResetHandlerEx != nullptr) +
                           ", one handler for both OID cancels: " +
                           yes_no(c.CancelOidRequestHandler != nullptr &&
                                  c.CancelOidRequestHandler == c.CancelDirectOidRequestHandler));
    context.transcript.say("selective-suspend handlers registered: " + yes_no(driver->selective_suspend() != nullptr));
    // Both the profile lookup and the parsed GUID are dereferenced. The profile must exist and its
    // trace-control text must parse.
    const GUID trace_control = *host::parse_guid(tools::driver_profile("tevwlan")->trace_control);
    const std::size_t providers = host::trace_registration_count(trace_control);
    const std::size_t callbacks = host::bugcheck_callback_count();
    context.transcript.say("trace providers registered: " + std::to_string(providers) +
                           ", bug-check callbacks registered: " + std::to_string(callbacks));
    // The count is taken before any adapter exists, so it covers only the load, which must write
    // nothing.
    const std::size_t lines_while_loading = host::trace_messages().size();
    context.transcript.say("trace lines written while loading: " + std::to_string(lines_while_loading));

    // The adapter run's result is kept and folded in at the end, so the unload and its counts are
    // still shown when the run fails.
    const bool adapter_ok = open_and_halt_adapter(context, *driver);

    context.transcript.say("unloading");
    driver->unload();
    context.transcript.flush(context.ndis);
    // After the unload, both the trace registration and the bug-check callback must be gone. The
    // driver must also report exactly one deregistration.
    const std::size_t providers_left = host::trace_registration_count(trace_control);
    const std::size_t callbacks_left = host::bugcheck_callback_count();
    context.transcript.say("after unload: trace providers " + std::to_string(providers_left) +
                           ", bug-check callbacks " +
                           std::to_string(callbacks_left) + ", deregistrations " +
                           std::to_string(driver->deregistrations()));
    context.disable_traces("tevwlan");

    bool ok = adapter_ok;
    ok &= context.expect_true("no check-for-hang handler", c.CheckForHangHandlerEx == nullptr, "none", "registered");
    ok &= context.expect_true("no reset handler", c.ResetHandlerEx == nullptr, "none", "registered");
    ok &= context.expect_equal<std::size_t>("trace providers registered", 1, providers);
    ok &= context.expect_equal<std::size_t>("bug-check callbacks registered", 1, callbacks);
    ok &= context.expect_equal<std::size_t>("trace lines written while loading", 0, lines_while_loading);
    ok &= context.expect_equal<std::size_t>("trace providers after unload", 0, providers_left);
    ok &= context.expect_equal<std::size_t>("bug-check callbacks after unload", 0, callbacks_left);
    ok &= context.expect_equal("deregistrations", 1, driver->deregistrations());
    return ok;
}
