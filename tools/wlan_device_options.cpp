// Board options, fault injection and state lines for the simulated wireless adapter.
#include "wlan_device_options.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tools {

namespace {

std::vector<std::string> fields(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, ':');) parts.push_back(part);
    return parts;
}

bool number(const std::string& text, unsigned long& value) {
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 0);
    return !text.empty() && *end == '\0' && text[0] != '-';
}

}  // namespace

bool wlan_device_config(ScenarioContext& context, wlan_usb::Personality personality,
                        wlan_usb::WlanUsbConfig& config) {
    config.personality = personality;
    if (!context.board_keys_known({"speed"})) return false;
    if (const auto found = context.options.board.find("speed"); found != context.options.board.end()) {
        if (found->second == "high") {
            config.layout.speed = wlan_usb::UsbSpeed::high;
        } else if (found->second == "full") {
            config.layout.speed = wlan_usb::UsbSpeed::full;
        } else {
            context.transcript.check_failed("--board speed", "high or full", "\"" + found->second + "\"");
            return false;
        }
    }
    return true;
}

bool apply_wlan_faults(ScenarioContext& context, wlan_usb::WlanUsbDevice& device) {
    bool ok = true;
    for (const auto& fault_text : context.options.device_faults) {
        const auto parts = fields(fault_text);
        unsigned long argument = 0;
        unsigned long nth = 1;
        const bool parsed = parts.size() >= 2 && parts.size() <= 3 && number(parts[1], argument) &&
                            (parts.size() < 3 || (number(parts[2], nth) && nth > 0));
        const std::string kind = parts.empty() ? "" : parts[0];
        auto& faults = device.faults();
        const auto endpoint = static_cast<UCHAR>(argument);
        const auto sequence = static_cast<std::uint32_t>(argument);
        const auto times = static_cast<unsigned>(nth);
        bool known = true;
        if (!parsed) {
            known = false;
        } else if (kind == "fail") {
            faults.fail_transfer(endpoint, nth);
        } else if (kind == "stall") {
            faults.stall_transfer(endpoint, nth);
        } else if (kind == "hold") {
            faults.hold_transfer(endpoint, nth);
        } else if (kind == "reject-block") {
            faults.reject_block(sequence, times);
        } else if (kind == "silence-block") {
            faults.silence_block(sequence, times);
        } else if (kind == "remove-on-block") {
            faults.remove_on_block(sequence);
        } else if (kind == "descriptor") {
            faults.fail_descriptor_read(static_cast<UCHAR>(argument), times);
        } else {
            known = false;
        }
        if (!known) {
            context.transcript.check_failed("--fault device:" + fault_text,
                                            "fail|stall|hold:ENDPOINT[:NTH], reject-block|silence-block:SEQUENCE"
                                            "[:TRIES], remove-on-block:SEQUENCE or descriptor:TYPE[:TIMES]",
                                            "\"" + fault_text + "\"");
            ok = false;
            continue;
        }
        context.transcript.say("fault injected: device " + fault_text);
    }
    return ok;
}

ScenarioContext::StateSourceScope add_usb_state(ScenarioContext& context, host::UsbBus& bus) {
    return context.add_state_source([&bus] {
        std::vector<std::string> lines;
        lines.push_back("USB: " + std::to_string(bus.outstanding_requests()) + " request(s) in flight, enumeration " +
                        std::to_string(bus.enumerations()) + (bus.plugged() ? "" : " (unplugged)"));
        for (const UCHAR endpoint : {wlan_usb::kCommandInEndpoint, wlan_usb::kCommandOutEndpoint,
                                     wlan_usb::kDataInEndpoint, wlan_usb::kDataOutEndpoint}) {
            char address[8];
            std::snprintf(address, sizeof(address), "0x%02X", endpoint);
            lines.push_back(std::string("  endpoint ") + address + ": " +
                            std::to_string(bus.pending_transfers(endpoint)) + " transfer(s) pending, " +
                            std::to_string(bus.queued_in(endpoint)) + " IN transfer(s) ready" +
                            (bus.halted(endpoint) ? ", halted" : ""));
        }
        return lines;
    });
}

host::AdapterConfig WlanRig::adapter_config(std::initializer_list<std::pair<const char*, const char*>> strings) const {
    host::AdapterConfig config;
    config.physical_device_object = bus.physical_device_object();
    config.keywords.set_int("EnableTracing", 1);
    for (const auto& [keyword, value] : strings) config.keywords.set_string(keyword, value);
    context.apply_settings(config.keywords);
    return config;
}

}  // namespace tools
