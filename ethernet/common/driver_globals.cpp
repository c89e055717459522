// The driver-wide record and its version predicates.
#include "common/driver_globals.h"

DriverGlobals driver_globals;

bool os_build_after_5218() { return driver_globals.os_version.dwBuildNumber > 5218; }
