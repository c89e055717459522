// Scenario wlan_firmware: the boot loader takes the firmware, the device comes back running it, the host follows.
#include <cstdio>
#include <string>

#include "devices/wlan_usb/wlan_usb_device.h"
#include "host/trace_host.h"
#include "host/usb_bus.h"
#include "host/usb_pnp.h"
#include "scenario.h"
#include "value_names.h"
#include "wlan_device_options.h"

namespace {

std::string identity_text(const wlan_usb::UsbIdentity& identity) {
    char text[48];
    std::snprintf(text, sizeof(text), "vendor 0x%04X, product 0x%04X", identity.id_vendor, identity.id_product);
    return text;
}

}  // namespace

NDIS_HOST_SCENARIO(wlan_firmware, "tevwlan",
                   "downloads the firmware to the adapter's boot loader and follows it back running the firmware") {
    // Tracing is switched on before the expected errors are registered and before the driver
    // loads, so the lines of the download and of both adapters reach the transcript.
    context.enable_traces("tevwlan");
    // The boot loader's adapter: the driver downloads the firmware, fails the core's start-up on purpose (the
    // device leaves and comes back running the firmware) and meets the removal; the firmware's adapter logs the
    // hardware status at error level.
    context.transcript.expect_error("pavo_init_fw() failed", "the core does not start on the boot loader");
    context.transcript.expect_error("Cannot add interface", "the core does not start on the boot loader");
    context.transcript.expect_error("IoCallDriver FAILED", "the boot loader left the bus after the download");
    context.transcript.expect_error("Invalid pavo id", "the boot loader's adapter has no interfaces to close");
    context.transcript.expect_error("Cannot get MIB module handle", "the boot loader's adapter has no MIB to close");
    // Each expect_error pairs a text the driver logs at error level with the reason it is expected
    // in this run. This one matches the zero hardware status the firmware's adapter reports.
    context.transcript.expect_error("Hardware_status: 0x0", "the hardware status is logged at error level always");
    // A null driver means the image did not load. The scenario then fails before any device
    // exists.
    host::Driver* driver = context.load_driver("tevwlan");
    if (driver == nullptr) return false;

    // passed stays false on every early return. The first check below assigns it, and the checks
    // after that only narrow it with &=.
    bool passed = false;
    {
        wlan_usb::WlanUsbConfig device_config;
        // The device starts with the boot-loader personality. It is the download that switches it
        // to the firmware.
        if (!tools::wlan_device_config(context, wlan_usb::Personality::boot_loader, device_config)) return false;
        tools::WlanRig rig(context, device_config);  // shows its boot loader until it has the firmware
        // Faults from the options are applied before the plug, so they act from the first
        // enumeration on.
        if (!tools::apply_wlan_faults(context, rig.device)) return false;
        const host::AdapterConfig base = rig.adapter_config();
        // pnp watches rig.bus and builds each arriving adapter from the same base configuration.
        // It records every arrival, which the code below reads through arrivals().
        host::UsbPnp pnp(context.ndis, rig.bus, *driver, base);

        context.transcript.say("plugging the adapter in: " + identity_text(rig.device.identity()) +
                               " (its boot loader)");
        rig.device.plug();
        // Download, restart and return take a fraction of a second; a running adapter's timers never let the
        // machine idle, so the clock moves on by as much.
        context.machine.advance(2'000'000'000);
        // flush moves the trace lines collected so far into the transcript, so they appear before
        // the summary lines below.
        context.transcript.flush(context.ndis);

        // Entry 0 is the boot loader's adapter and entry 1 the firmware's. The code below indexes
        // them only after checking the size.
        const auto& arrivals = pnp.arrivals();
        // The download as the bus saw it: the blocks written to the boot loader's command endpoint.
        std::size_t blocks = 0;
        std::size_t bytes = 0;
        for (const auto& record : rig.bus.transfers_on(wlan_usb::kCommandOutEndpoint)) {
            // Only transfers from the first enumeration (the boot loader) count, and only those at
            // least one prefix long. For example, a transfer that moved the prefix length plus 512
            // adds one block and 512 bytes, while a shorter transfer adds nothing.
            if (record.enumeration != 1 || record.moved < wlan_usb::kDownloadPrefixLength) continue;
            ++blocks;
            bytes += record.moved - wlan_usb::kDownloadPrefixLength;
        }
        // Both conditions must hold: exactly two enumerations, and the device now running the
        // firmware personality.
        const bool downloaded =
            rig.bus.enumerations() == 2 && rig.device.personality() == wlan_usb::Personality::firmware;
        context.transcript.say("the driver wrote " + std::to_string(blocks) + " blocks (" + std::to_string(bytes) +
                               " bytes of block data) to the boot loader");
        // This is skipped when pnp saw no arrival, for instance when the plug failed, so entry 0
        // is never read from an empty list.
        if (!arrivals.empty()) {
            context.transcript.say(arrivals[0].adapter->name() + " (boot loader): initialise -> " +
                                   host::ndis_status_name(arrivals[0].initialize_status) + ", then " +
                                   (arrivals[0].removed ? "surprise-removed and " : "") +
                                   host::to_string(arrivals[0].adapter->state()));
        }
        context.transcript.say("the device is back with " + identity_text(rig.device.identity()) + " (" +
                               (rig.device.personality() == wlan_usb::Personality::firmware ? "running its firmware"
                                                                                         : "still its boot loader") +
                               "), enumeration " + std::to_string(rig.bus.enumerations()));
        if (arrivals.size() >= 2) {
            const auto& second = arrivals[1];
            context.transcript.say(second.adapter->name() + " (firmware): initialise -> " +
                                   host::ndis_status_name(second.initialize_status) + ", then " +
                                   host::to_string(second.adapter->state()));
            // That initialise waits for the core's completion report; only a successful one lets it go on.
            if (second.initialize_status == NDIS_STATUS_SUCCESS) {
                context.transcript.say("the core reported its initialisation complete (hardware ready) after the "
                                       "start-up commands below");
            }
        }
        // firmware() is null while the device has no firmware simulation. In that case the command
        // list and error count are left out.
        if (const wlan_fw::FirmwareSim* firmware = rig.device.firmware(); firmware != nullptr) {
            std::string codes;
            for (const std::uint16_t code : firmware->command_codes())
                codes += (codes.empty() ? " " : ", ") + tools::firmware_command_text(code);
            context.transcript.say("start-up commands the firmware answered (in order):" + codes);
            context.transcript.say("firmware protocol errors: " + std::to_string(firmware->protocol_errors().size()));
        }
        context.show_state("with the firmware running");
        // expect_true takes a label, the condition, and the texts to print for the expected and
        // the actual outcome.
        passed = context.expect_true("firmware downloaded (two enumerations, the device runs the firmware)",
                                     downloaded, "yes", "enumeration " + std::to_string(rig.bus.enumerations()));
        // Exactly two arrivals are expected. The per-adapter checks below run only in that case,
        // so arrivals[1] is always valid there.
        passed &= context.expect_equal<std::size_t>("adapters that arrived", 2, arrivals.size());
        if (arrivals.size() == 2) {
            passed &= context.expect_status("boot loader's adapter: initialise", NDIS_STATUS_SUCCESS,
                                            arrivals[0].initialize_status);
            // The boot loader's adapter must have initialised successfully, been surprise-removed
            // and ended halted. The firmware's adapter must have initialised and restarted.
            passed &= context.expect_true("boot loader's adapter surprise-removed", arrivals[0].removed);
            passed &= context.expect_equal<std::string>("boot loader's adapter state", "halted",
                                                        host::to_string(arrivals[0].adapter->state()));
            passed &= context.expect_status("firmware's adapter: initialise", NDIS_STATUS_SUCCESS,
                                            arrivals[1].initialize_status);
            passed &= context.expect_true("firmware's adapter restarted", arrivals[1].restarted);
        }
        // The product id is compared in hex against the firmware identity. This is what the device
        // shows once it has come back after the download.
        passed &= context.expect_hex("product identity after the download", wlan_usb::kFirmwareIdentity.id_product,
                                     rig.device.identity().id_product);
        passed &= context.expect_equal<std::size_t>("device reports of malformed transfers", 0,
                                                    rig.device.reports().size());

        context.transcript.say("unloading");
        // The driver unloads inside the block, while pnp and the rig still exist. Both are
        // destroyed at the closing brace, before tracing is switched off.
        driver->unload();
        context.transcript.flush(context.ndis);
    }
    context.disable_traces("tevwlan");
    return passed;
}
