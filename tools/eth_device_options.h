// The simulated Ethernet controller as the command line shapes it: the board and its state lines.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "devices/eth_pcie/eth_controller.h"
#include "scenario.h"

namespace tools {

// The --board keys the Ethernet scenarios read.
inline constexpr const char* kEthBoardKeys[] = {"device", "revision", "subsystem"};

// The board from device=, revision=, subsystem= (default: device 0x4700, revision 0x001); nullopt with the reason in
// `why` for a malformed number or a device identifier not in the controller's table. Keys of other boards are
// ignored.
std::optional<devices::EthBoard> eth_board_from(const std::map<std::string, std::string>& board, std::string& why);
// The same from the command line's --board; nullopt (the reason in the transcript) when it makes no board.
std::optional<devices::EthBoard> eth_board(ScenarioContext& context);
// Adds the controller's rings to the state view while the scope lives.
[[nodiscard]] ScenarioContext::StateSourceScope add_ring_state(ScenarioContext& context, devices::EthController& nic);
// Each fault of the controller's plan for a fault sweep (a trailing N counts from 1): each way's DMA transfers,
// interrupts on the line or first message and on the second, and reads of two registers the driver polls.
inline constexpr const char* kEthSweepFaults[] = {"dma:0:N", "dma:1:N", "irq:0:N", "irq:1:N", "ones:0x6800:N",
                                                  "ones:0x6804:N"};
// Why a --fault device:KIND:ARG[:NTH] is not one of the controller's faults; empty when it is.
std::string eth_fault_refusal(const std::string& fault_text);

// The command line's device faults planned on a controller for one scenario; at the scenario's end (destruction) it
// says whether each fired.
class EthFaultPlan {
public:
    EthFaultPlan(ScenarioContext& context, devices::EthController& nic);
    ~EthFaultPlan();
    EthFaultPlan(const EthFaultPlan&) = delete;
    EthFaultPlan& operator=(const EthFaultPlan&) = delete;
    // False when a fault was refused (the transcript says why): the scenario does not run.
    bool planned() const { return planned_; }

private:
    ScenarioContext& context_;
    devices::EthController& nic_;
    bool planned_ = true;
    std::size_t fault_source_ = 0;  // the transcript's record of whether a device fault acted
};

}  // namespace tools
