// The driver-wide record and its version predicates.
#include "common/driver_globals.h"

DriverGlobals driver_globals;

bool ndis_is_6x_later_than_60() { return driver_globals.ndis_minor > 0; }
bool ndis_is_620_or_later() { return driver_globals.ndis_minor >= 20; }
bool ndis_is_630_or_later() { return driver_globals.ndis_minor >= 30; }
bool os_build_after_5218() { return driver_globals.os_version.dwBuildNumber > 5218; }
