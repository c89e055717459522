// Image entry of the test miniport: the exported DriverEntry the host's loader looks up.
#include "platform/ndis_driver.h"
#include "test_miniport.h"

NDIS_DRIVER_ENTRY_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path) {
    return test_miniport::driver_entry(driver_object, registry_path);
}
