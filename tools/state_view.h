// The state view: each adapter as a debugger extension for miniports shows it, from the host's records.
#pragma once

#include <string>
#include <vector>

#include "host/machine.h"
#include "host/ndis_host.h"

namespace tools {

// NDIS state, operational (media) state, pending OIDs, armed timers, outstanding sends and held receives, and the
// adapter's statistics as the host counted them; one line per item.
std::vector<std::string> state_view(host::NdisHost& ndis, host::Machine& machine, const std::string& when);

}  // namespace tools
