// Board options and state lines for the simulated Ethernet controller.
#include "eth_device_options.h"

#include <cstdio>
#include <sstream>
#include <vector>

namespace tools {

namespace {

// Formats `value` as lower-case hex after "0x" for the refusal messages below; the 24-byte buffer
// holds "0x", the 16 digits of a 64-bit value and the terminator.
std::string hex(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%lx", value);
    return text;
}

// A --board number (decimal, or hex after 0x) up to `most`; nullopt with the reason in `why` otherwise.
std::optional<unsigned long> board_value(const std::map<std::string, std::string>& board, const char* key,
                                         unsigned long fallback, unsigned long most, std::string& why) {
    const auto found = board.find(key);
    // An absent key is no error: the caller's default comes back and `why` is left as it was.
    if (found == board.end()) return fallback;
    const std::string& text = found->second;
    const auto value = parse_number(text);
    // The `most` bound also keeps the narrowing cast on the return from losing bits. For example,
    // revision=0x1000 against most 0xFFF is refused, and the message names 0xfff as the largest
    // value.
    if (!value || *value > most) {
        why = std::string("--board ") + key + "='" + text + "': expected a number from 0 to " + hex(most) +
              " (decimal, or hex after 0x)";
        return std::nullopt;
    }
    return static_cast<unsigned long>(*value);
}

// The three forms parse_fault accepts, quoted in each refusal that eth_fault_refusal builds.
constexpr const char* kFaultForms =
    "dma:WAY[:NTH] (WAY 0 a read of host memory, 1 a write), irq:VECTOR[:NTH] or ones:REGISTER[:NTH]";

// One --fault device:KIND:ARG[:NTH] of the controller; nullopt when it is not one.
struct EthFault {
    std::string kind;
    unsigned long long argument = 0;
    unsigned long long nth = 1;
};
// Splits on ':' into KIND, ARG and an optional NTH, which is 1 when absent. For example, "irq:3"
// gives kind irq, argument 3, nth 1. "dma:2" parses as numbers but is refused below, because a DMA
// direction is only 0 or 1.
std::optional<EthFault> parse_fault(const std::string& fault_text) {
    std::vector<std::string> parts;
    std::stringstream stream(fault_text);
    for (std::string part; std::getline(stream, part, ':');) parts.push_back(part);
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    EthFault fault;
    fault.kind = parts[0];
    const auto argument = parse_number(parts[1]);
    const auto nth = parts.size() == 3 ? parse_number(parts[2]) : std::optional<unsigned long long>{1};
    // NTH counts occurrences from 1 and must fit in 32 bits, so "ones:0x6800:0" is refused, and so
    // is a count of 0x100000000.
    if (!argument || !nth || *nth == 0 || *nth > 0xFFFFFFFFull) return std::nullopt;
    fault.argument = *argument;
    fault.nth = *nth;
    // A direction, an interrupt vector of the MSI-X table (at most 32 entries), a register of the 64 KiB space.
    const bool known = (fault.kind == "dma" && fault.argument <= 1) || (fault.kind == "irq" && fault.argument < 32) ||
                       (fault.kind == "ones" && fault.argument < devices::kRegisterSpaceSize);
    // A kind other than dma, irq or ones also ends here, because `known` is false for it.
    if (!known) return std::nullopt;
    return fault;
}

}  // namespace

// The keys are read in order (device, revision, subsystem), and the first malformed one stops with
// its reason. board_for then decides whether the device and revision pair is one the controller
// table has.
std::optional<devices::EthBoard> eth_board_from(const std::map<std::string, std::string>& board, std::string& why) {
    const auto device_id = board_value(board, "device", 0x4700, 0xFFFF, why);
    if (!device_id) return std::nullopt;
    const auto revision = board_value(board, "revision", 0x001, 0xFFF, why);
    if (!revision) return std::nullopt;
    const auto subsystem = board_value(board, "subsystem", 0, 0xFFFF, why);
    if (!subsystem) return std::nullopt;
    auto made = devices::board_for(static_cast<std::uint16_t>(*device_id), static_cast<std::uint32_t>(*revision));
    if (!made) {
        why = "--board device=" + hex(*device_id) + " revision=" + hex(*revision) +
              ": not a device identifier and revision of the controller table";
        return std::nullopt;
    }
    // The subsystem is set only when the key was given, so without it the board keeps what
    // board_for filled in rather than the fallback 0.
    if (board.count("subsystem") != 0) made->subsystem_id = static_cast<std::uint16_t>(*subsystem);
    return made;
}

// When board_keys_known rejects the keys, this returns no board and adds no reason of its own;
// otherwise a refused board's reason goes to the transcript as a failure.
std::optional<devices::EthBoard> eth_board(ScenarioContext& context) {
    if (!context.board_keys_known({"device", "revision", "subsystem"})) return std::nullopt;
    std::string why;
    auto board = eth_board_from(context.options.board, why);
    if (!board) context.transcript.failure(why);
    return board;
}

// The source holds `nic` by reference, so the returned scope must end before the controller does.
// Each call yields three lines: one per receive ring, then the status-block and register-access
// counts. The slot range is the first and last key held, so gaps inside it are not shown.
ScenarioContext::StateSourceScope add_ring_state(ScenarioContext& context, devices::EthController& nic) {
    return context.add_state_source([&nic] {
        const devices::EthRings& rings = nic.chip().rings();
        std::vector<std::string> lines;
        for (const auto& [ring, name] : {std::pair{devices::EthRings::kStandard, "standard"},
                                         std::pair{devices::EthRings::kJumbo, "jumbo"}}) {
            const auto& posted = rings.posted(ring);
            lines.push_back(std::string(name) + " receive ring: " + std::to_string(rings.fetched(ring)) +
                            " descriptor(s) fetched, " + std::to_string(posted.size()) + " buffer(s) held" +
                            (posted.empty() ? "" : ", slots " + std::to_string(posted.begin()->first) + "-" +
                                                       std::to_string(posted.rbegin()->first)));
        }
        lines.push_back("status block written " + std::to_string(rings.status_updates()) + " time(s), " +
                        std::to_string(nic.register_accesses()) + " register accesses");
        return lines;
    });
}

// An empty result means the text is one of this controller's faults; main uses this to hand each
// device fault to the driver whose plan takes it.
std::string eth_fault_refusal(const std::string& fault_text) {
    if (parse_fault(fault_text)) return {};
    return "--fault device:" + fault_text + " is not one of the Ethernet controller's faults: " + kFaultForms;
}

// Each accepted fault is armed on the controller and announced. A refused one gets its own failure
// line and clears planned_, and the loop goes on so that every bad fault is reported.
EthFaultPlan::EthFaultPlan(ScenarioContext& context, devices::EthController& nic) : context_(context), nic_(nic) {
    for (const auto& fault_text : context.options.device_faults) {
        const auto fault = parse_fault(fault_text);
        if (!fault) {
            context.transcript.failure(eth_fault_refusal(fault_text));
            planned_ = false;
            continue;
        }
        auto& faults = nic.faults();
        if (fault->kind == "dma") {
            // The cast to DmaWay relies on parse_fault having kept a dma argument to 0 or 1.
            faults.fail_dma(static_cast<devices::EthDeviceFaults::DmaWay>(fault->argument), fault->nth);
        } else if (fault->kind == "irq") {
            faults.lose_interrupt(static_cast<unsigned>(fault->argument), fault->nth);
        } else {
            faults.read_all_ones(static_cast<std::uint32_t>(fault->argument), fault->nth);
        }
        context.transcript.say("fault injected: device " + fault_text);
    }
    // The driver's error lines after a device fault acted are its answer to that fault.
    fault_source_ = context.transcript.expect_errors_after_fault([this] {
        for (std::size_t i = 0; i < nic_.faults().planned(); ++i)
            if (nic_.faults().fired(i)) return true;
        return false;
    });
}

// The fault record is settled first. The per-fault lines are skipped when a fault was refused, or
// when the controller's planned count differs from the command line's, since index i would then
// not match planned[i].
EthFaultPlan::~EthFaultPlan() {
    context_.transcript.settle_fault(fault_source_);
    const auto& planned = context_.options.device_faults;
    if (!planned_ || nic_.faults().planned() != planned.size()) return;
    for (std::size_t i = 0; i < planned.size(); ++i)
        context_.transcript.say("fault device:" + planned[i] + (nic_.faults().fired(i) ? " fired" : " did not fire"));
}

}  // namespace tools
