// Board options, fault injection and state lines for the simulated wireless adapter.
#include "wlan_device_options.h"

#include <cstdio>
#include <optional>
#include <sstream>

namespace tools {

namespace {

// Splits at every ':'. "a::b" gives an empty middle field, while a trailing ':' adds no field.
std::vector<std::string> fields(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, ':');) parts.push_back(part);
    return parts;
}

// Number syntax is left to parse_number. Values above 32 bits are refused, and `value` is left
// unchanged on any refusal.
bool number(const std::string& text, unsigned long& value) {
    const auto parsed = parse_number(text);
    if (!parsed || *parsed > 0xFFFFFFFFull) return false;
    value = static_cast<unsigned long>(*parsed);
    return true;
}

constexpr const char* kFaultForms =
    "fail|stall|hold|refuse:ENDPOINT[:NTH], reject-block|silence-block:SEQUENCE[:TRIES], remove-on-block:SEQUENCE or "
    "descriptor:TYPE[:TIMES]";

// One --fault device:KIND:ARG[:NTH]; nullopt when it is not one of the adapter's faults.
struct WlanFault {
    std::string kind;
    unsigned long argument = 0;
    unsigned long nth = 1;
};
// For example, "stall:0x81:2" gives kind stall, argument 0x81 and nth 2. "remove-on-block:5:1" is
// refused because that kind takes no third field. An nth of 0 is refused, and nth defaults to 1.
std::optional<WlanFault> parse_fault(const std::string& fault_text) {
    const auto parts = fields(fault_text);
    WlanFault fault;
    if (parts.size() < 2 || parts.size() > 3 || !number(parts[1], fault.argument) ||
        (parts.size() == 3 && (!number(parts[2], fault.nth) || fault.nth == 0)))
        return std::nullopt;
    fault.kind = parts[0];
    const bool endpoint =
        fault.kind == "fail" || fault.kind == "stall" || fault.kind == "hold" || fault.kind == "refuse";
    const bool block = fault.kind == "reject-block" || fault.kind == "silence-block";
    const bool known = endpoint || block || (fault.kind == "remove-on-block" && parts.size() == 2) ||
                       fault.kind == "descriptor";
    // Endpoints and descriptor types are bytes; tries and times count in 32 bits.
    if (!known || ((endpoint || fault.kind == "descriptor") && fault.argument > 0xFF) ||
        fault.argument > 0xFFFFFFFFul || (!endpoint && fault.nth > 0xFFFFFFFFul))
        return std::nullopt;
    return fault;
}

}  // namespace

// An empty result means accepted; a board with no speed key is accepted too.
std::string wlan_board_refusal(const std::map<std::string, std::string>& board) {
    const auto found = board.find("speed");
    if (found == board.end() || found->second == "high" || found->second == "full") return {};
    return "--board speed='" + found->second + "' is not high or full";
}

std::string wlan_fault_refusal(const std::string& fault_text) {
    const auto fault = parse_fault(fault_text);
    if (!fault) {
        // TYPE, ENDPOINT and SEQUENCE are numbers: a descriptor named in words says so.
        const auto parts = fields(fault_text);
        // The descriptor hint is chosen only when a descriptor's TYPE field does not parse as a
        // number; every other parse failure gets the general hint.
        const std::string hint = parts.size() >= 2 && parts[0] == "descriptor" && !parse_number(parts[1])
                                     ? " (TYPE is the descriptor type's number: 1 device, 2 configuration, 3 string)"
                                     : " (ENDPOINT, SEQUENCE, TYPE, NTH, TRIES and TIMES are numbers, 0x for hex)";
        return "--fault device:" + fault_text + " is not one of the wireless adapter's faults: " + kFaultForms + hint;
    }
    if (fault->kind == "fail" || fault->kind == "stall" || fault->kind == "hold" || fault->kind == "refuse") {
        // A fault on an endpoint the adapter does not have could never fire.
        std::string endpoints;
        bool found = false;
        // The endpoints come from a default-constructed layout. The full list is built even after
        // a match, because the refusal message names every endpoint.
        for (const auto& shape : wlan_usb::UsbLayout{}.endpoints) {
            char address[8];
            std::snprintf(address, sizeof(address), "0x%02x", shape.address);
            endpoints += (endpoints.empty() ? "" : ", ") + std::string(address);
            found = found || shape.address == fault->argument;
        }
        if (!found)
            return "--fault device:" + fault_text + ": the wireless adapter has no such endpoint (its endpoints: " +
                   endpoints + ")";
    }
    return {};
}

bool wlan_device_config(ScenarioContext& context, wlan_usb::Personality personality,
                        wlan_usb::WlanUsbConfig& config) {
    config.personality = personality;
    // Unknown board keys stop the configuration before speed is checked.
    if (!context.board_keys_known({"speed"})) return false;
    if (const std::string why = wlan_board_refusal(context.options.board); !why.empty()) {
        context.transcript.failure(why);
        return false;
    }
    if (const auto found = context.options.board.find("speed"); found != context.options.board.end())
        config.layout.speed = found->second == "full" ? wlan_usb::UsbSpeed::full : wlan_usb::UsbSpeed::high;
    return true;
}

bool apply_wlan_faults(ScenarioContext& context, wlan_usb::WlanUsbDevice& device) {
    bool ok = true;
    // A bad fault does not stop the loop: each one is reported, later good ones are still applied,
    // and the result is false.
    for (const auto& fault_text : context.options.device_faults) {
        const auto fault = parse_fault(fault_text);
        if (!fault) {
            context.transcript.failure(wlan_fault_refusal(fault_text));
            ok = false;
            continue;
        }
        auto& faults = device.faults();
        // All three narrowings come from the same fields. For a descriptor fault, `endpoint`
        // carries the descriptor type, which parse_fault kept within a byte.
        const auto endpoint = static_cast<UCHAR>(fault->argument);
        const auto sequence = static_cast<std::uint32_t>(fault->argument);
        const auto times = static_cast<unsigned>(fault->nth);
        if (fault->kind == "fail") {
            faults.fail_transfer(endpoint, fault->nth);
        } else if (fault->kind == "stall") {
            faults.stall_transfer(endpoint, fault->nth);
        } else if (fault->kind == "hold") {
            faults.hold_transfer(endpoint, fault->nth);
        } else if (fault->kind == "refuse") {
            faults.refuse_transfer(endpoint, fault->nth);
        } else if (fault->kind == "reject-block") {
            faults.reject_block(sequence, times);
        } else if (fault->kind == "silence-block") {
            faults.silence_block(sequence, times);
        } else if (fault->kind == "remove-on-block") {
            faults.remove_on_block(sequence);
        } else {
            faults.fail_descriptor_read(endpoint, times);
        }
        context.transcript.say("fault injected: device " + fault_text);
    }
    return ok;
}

WlanRig::WlanRig(ScenarioContext& context, const wlan_usb::WlanUsbConfig& config)
    : context(context), device(bus, config), usb_state(add_usb_state(context, bus)) {
    // The driver's error lines after a device fault of the command line acted are its answer to that fault.
    fault_source = context.transcript.expect_errors_after_fault([this] {
        for (std::size_t i = 0; i < device.faults().planned(); ++i)
            if (device.faults().fired(i)) return true;
        return false;
    });
}

WlanRig::~WlanRig() {
    context.transcript.settle_fault(fault_source);
    const auto& planned = context.options.device_faults;
    // The planned count matches only when every fault text was applied, so index i in the device's
    // faults is entry i of device_faults.
    if (device.faults().planned() != planned.size()) return;  // not planned (a refused fault ended the scenario)
    for (std::size_t i = 0; i < planned.size(); ++i)
        context.transcript.say("fault device:" + planned[i] + (device.faults().fired(i) ? " fired" : " did not fire"));
}

ScenarioContext::StateSourceScope add_usb_state(ScenarioContext& context, host::UsbBus& bus) {
    // The bus is captured by reference, so the returned scope must not outlive it.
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
    // Tracing is enabled first and the scenario's strings are set next; the context's settings are
    // applied last, after both.
    config.keywords.set_int("EnableTracing", 1);
    for (const auto& [keyword, value] : strings) config.keywords.set_string(keyword, value);
    context.apply_settings(config.keywords);
    return config;
}

host::Driver* load_wlan_driver(ScenarioContext& context) {
    context.enable_traces("tevwlan");
    // Registered before the load, so the hardware-status line is already expected when the driver
    // writes it.
    context.transcript.expect_error("Hardware_status: 0x0", "the hardware status is logged at error level always");
    return context.load_driver("tevwlan");
}

void unload_wlan_driver(ScenarioContext& context, host::Driver& driver, host::Adapter& adapter) {
    // The transcript is flushed after the halt and again after the unload. Traces are disabled
    // only at the end, so the unload's trace lines are still taken.
    adapter.halt();
    context.transcript.flush(context.ndis);
    driver.unload();
    context.transcript.flush(context.ndis);
    context.disable_traces("tevwlan");
}

host::Adapter* WlanRig::start(host::Driver& driver,
                              std::initializer_list<std::pair<const char*, const char*>> strings) {
    // Faults are applied before the device is plugged, so they are in place for its very first
    // transfers. A bad fault returns null with the device never plugged and no adapter added.
    if (!apply_wlan_faults(context, device)) return nullptr;
    device.plug();
    host::Adapter& adapter = driver.add_adapter(adapter_config(strings));
    // A refused initialise leaves the adapter halted: nothing to restart.
    bool ok = context.expect_status("initialise", NDIS_STATUS_SUCCESS, adapter.initialize());
    // Restart is attempted only after a successful initialise.
    ok = ok && context.expect_status("restart", NDIS_STATUS_SUCCESS, adapter.restart());
    context.transcript.flush(context.ndis);
    // The transcript is flushed before returning, whether the start succeeded or failed.
    return ok ? &adapter : nullptr;
}

}  // namespace tools
