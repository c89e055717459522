// The image entry: the export the loader calls. The stack-protection cookie needs no set-up on this platform.
#include "miniport/driver_entry.h"

NDIS_DRIVER_ENTRY_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path) {
    return driver_entry(driver_object, registry_path);
}
