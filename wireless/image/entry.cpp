// The tevwlan image's entry point: the loader calls DriverEntry, which hands over to the driver's own entry.
#include "frame/pavo_driver.h"
#include "platform/ndis_driver.h"

NDIS_DRIVER_ENTRY_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path) {
    // The stand-in has no security cookie to set up.
    return pavo_driver_entry(driver_object, registry_path);
}
