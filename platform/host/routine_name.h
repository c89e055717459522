// Names of driver routines as the loaded images export them, for reports that would otherwise show a shared tag.
#pragma once

#include <string>

namespace host {

// The name of the routine at `address` ("watchdog_timer", its parameter list left out); empty when no loaded
// image names one there.
std::string routine_name(const void* address);

}  // namespace host
