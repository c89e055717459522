// Scenario wlan_firmware: the boot loader takes the firmware, the device comes back running it, the host follows.
#include <cstdio>
#include <string>

#include "devices/wlan_usb/wlan_usb_device.h"
#include "host/trace_host.h"
#include "host/usb_bus.h"
#include "host/usb_pnp.h"
#include "scenario.h"

namespace {

const GUID kWlanTraceControl = *host::parse_guid("bfa91c93-9e18-497c-971b-490d06089e97");

std::string identity_text(const wlan_usb::UsbIdentity& identity) {
    char text[48];
    std::snprintf(text, sizeof(text), "vendor 0x%04X, product 0x%04X", identity.id_vendor, identity.id_product);
    return text;
}

}  // namespace

NDIS_HOST_SCENARIO(wlan_firmware, "tevwlan",
                   "downloads the firmware to the adapter's boot loader and follows it back running the firmware") {
    host::trace_enable(kWlanTraceControl, 0, 0x1);
    host::Driver* driver = context.load_driver("tevwlan");
    if (driver == nullptr) return false;

    bool passed = false;
    {
        host::UsbBus bus;
        // Shows its boot loader until it has the firmware; then a device that aggregates A-MPDUs (HT capability
        // bit 28), as the adapter's default "Dot11nAggMode" asks.
        wlan_usb::WlanUsbConfig device_config;
        device_config.firmware.ht_capability |= 0x10000000;
        wlan_usb::WlanUsbDevice device(bus, device_config);
        host::AdapterConfig base;
        base.keywords.set_int("EnableTracing", 1);
        base.keywords.set("DebugMask", host::KeywordValue::of_int(0x40000004, true));
        context.apply_settings(base.keywords);
        host::UsbPnp pnp(context.ndis, bus, *driver, base);

        context.transcript.say("plugging the adapter in: " + identity_text(device.identity()) + " (its boot loader)");
        device.plug();
        // Download, restart and return take a fraction of a second; a running adapter's timers never let the
        // machine idle, so the clock moves on by as much.
        context.machine.advance(2'000'000'000);
        context.transcript.flush(context.ndis);

        const auto& arrivals = pnp.arrivals();
        // The download as the bus saw it: the blocks written to the boot loader's command endpoint.
        std::size_t blocks = 0;
        std::size_t bytes = 0;
        for (const auto& record : bus.transfers_on(wlan_usb::kCommandOutEndpoint)) {
            if (record.enumeration != 1 || record.moved < wlan_usb::kDownloadPrefixLength) continue;
            ++blocks;
            bytes += record.moved - wlan_usb::kDownloadPrefixLength;
        }
        const bool downloaded = bus.enumerations() == 2 && device.personality() == wlan_usb::Personality::firmware;
        context.transcript.say("the driver wrote " + std::to_string(blocks) + " blocks (" + std::to_string(bytes) +
                               " bytes of block data) to the boot loader");
        if (!arrivals.empty()) {
            context.transcript.say(arrivals[0].adapter->name() + " (boot loader): initialise -> " +
                                   host::ndis_status_name(arrivals[0].initialize_status) + ", then " +
                                   (arrivals[0].removed ? "surprise-removed and " : "") +
                                   host::to_string(arrivals[0].adapter->state()));
        }
        context.transcript.say("the device is back with " + identity_text(device.identity()) + " (" +
                               (device.personality() == wlan_usb::Personality::firmware ? "running its firmware"
                                                                                         : "still its boot loader") +
                               "), enumeration " + std::to_string(bus.enumerations()));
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
        if (const wlan_fw::FirmwareSim* firmware = device.firmware(); firmware != nullptr) {
            std::string codes;
            for (const std::uint16_t code : firmware->command_codes()) {
                char text[8];
                std::snprintf(text, sizeof(text), " 0x%04x", code);
                codes += text;
            }
            context.transcript.say("start-up commands the firmware answered (in order):" + codes);
            context.transcript.say("firmware protocol errors: " + std::to_string(firmware->protocol_errors().size()));
        }
        passed = downloaded && arrivals.size() == 2 && arrivals[0].initialize_status == NDIS_STATUS_SUCCESS &&
                 arrivals[0].removed && arrivals[0].adapter->state() == host::AdapterState::Halted &&
                 device.personality() == wlan_usb::Personality::firmware &&
                 device.identity().id_product == wlan_usb::kFirmwareIdentity.id_product &&
                 arrivals[1].initialize_status == NDIS_STATUS_SUCCESS && arrivals[1].restarted && device.reports().empty();

        context.transcript.say("unloading");
        driver->unload();
        context.transcript.flush(context.ndis);
    }
    host::trace_disable(kWlanTraceControl);
    return passed;
}
