// Board options and state lines for the simulated Ethernet controller.
#include "eth_device_options.h"

#include <cstdio>

namespace tools {

namespace {

std::string hex(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%lx", value);
    return text;
}

// A --board number (decimal, or hex after 0x) up to `most`; nullopt with the reason in `why` otherwise.
std::optional<unsigned long> board_value(const std::map<std::string, std::string>& board, const char* key,
                                         unsigned long fallback, unsigned long most, std::string& why) {
    const auto found = board.find(key);
    if (found == board.end()) return fallback;
    const std::string& text = found->second;
    const auto value = parse_number(text);
    if (!value || *value > most) {
        why = std::string("--board ") + key + "='" + text + "': expected a number from 0 to " + hex(most) +
              " (decimal, or hex after 0x)";
        return std::nullopt;
    }
    return static_cast<unsigned long>(*value);
}

}  // namespace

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
    if (board.count("subsystem") != 0) made->subsystem_id = static_cast<std::uint16_t>(*subsystem);
    return made;
}

std::optional<devices::EthBoard> eth_board(ScenarioContext& context) {
    if (!context.board_keys_known({"device", "revision", "subsystem"})) return std::nullopt;
    std::string why;
    auto board = eth_board_from(context.options.board, why);
    if (!board) context.transcript.failure(why);
    return board;
}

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

bool no_device_faults(ScenarioContext& context) {
    for (const auto& fault_text : context.options.device_faults)
        context.transcript.check_failed("--fault device:" + fault_text, "no device fault (the controller offers none here)",
                                        "\"" + fault_text + "\"");
    return context.options.device_faults.empty();
}

}  // namespace tools
