// Host side of routine look-up: the table of routines the stand-in offers by name, and withdrawing one for a test.
#pragma once

#include <string>
#include <string_view>

namespace host {

// Adds a routine to the process-wide table that MmGetSystemRoutineAddress and NdisGetRoutineAddress search.
void register_routine(std::string name, void* address);
// Makes a routine look missing on the current machine (until restored or the machine ends).
void withdraw_routine(std::string_view name);
void restore_routine(std::string_view name);
// The routine under a name, or null when it is not offered or withdrawn on the current machine.
void* find_routine(std::string_view name);

// Registers at load time: a platform file keeps a static table of these.
struct RoutineRegistration {
    RoutineRegistration(const char* name, void* address) { register_routine(name, address); }
};

}  // namespace host
