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

}  // namespace

std::optional<devices::EthBoard> eth_board(ScenarioContext& context) {
    if (!context.board_keys_known({"device", "revision", "subsystem"})) return std::nullopt;
    const unsigned long device_id = context.board_number("device").value_or(0x4700);
    const unsigned long revision = context.board_number("revision").value_or(0x001);
    auto board = device_id <= 0xFFFF && revision <= 0xFFF
                     ? devices::board_for(static_cast<std::uint16_t>(device_id), static_cast<std::uint32_t>(revision))
                     : std::nullopt;
    if (!context.expect_true("--board device and revision", board.has_value(),
                             "a device identifier of the controller table and a revision up to 0xfff",
                             hex(device_id) + ", " + hex(revision)))
        return std::nullopt;
    if (const auto subsystem = context.board_number("subsystem")) {
        if (!context.expect_true("--board subsystem", *subsystem <= 0xFFFF, "at most 0xffff", hex(*subsystem)))
            return std::nullopt;
        board->subsystem_id = static_cast<std::uint16_t>(*subsystem);
    }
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
