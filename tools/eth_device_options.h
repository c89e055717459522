// The simulated Ethernet controller as the command line shapes it: the board and its state lines.
#pragma once

#include <optional>

#include "devices/eth_pcie/eth_controller.h"
#include "scenario.h"

namespace tools {

// The board from --board device=, revision=, subsystem= (default: device 0x4700, revision 0x001); nullopt (the
// reason in the transcript) for an unknown key or a device identifier not in the controller's table.
std::optional<devices::EthBoard> eth_board(ScenarioContext& context);
// Adds the controller's rings to the state view while the scope lives.
[[nodiscard]] ScenarioContext::StateSourceScope add_ring_state(ScenarioContext& context, devices::EthController& nic);
// Refuses --fault device:... (the controller's faults are not offered on the command line yet).
bool no_device_faults(ScenarioContext& context);

}  // namespace tools
