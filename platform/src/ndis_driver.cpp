// Miniport registration, optional handlers, adapter attributes, the pause/restart/reset/idle completions and a
// miniport's report of a failed device.
#include "platform/ndis_driver.h"

#include "checks.h"
#include "host/ndis_calls.h"

using platform_checks::irql_at_most;
using platform_checks::machine;

// Checks run in a fixed order: IRQL, then a host, then the three required pointers, then the
// driver object. Each failed check returns before anything is registered. The handle output is set
// to null only once it is known to be writable. A null DriverObject is allowed past the pointer
// check and is caught by the driver check instead.
NDIS_STATUS NdisMRegisterMiniportDriver(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath,
                                        NDIS_HANDLE MiniportDriverContext,
                                        NDIS_MINIPORT_DRIVER_CHARACTERISTICS* MiniportDriverCharacteristics,
                                        NDIS_HANDLE* NdisMiniportDriverHandle) {
    constexpr const char* kCall = "NdisMRegisterMiniportDriver";
    if (!irql_at_most(kCall, PASSIVE_LEVEL)) return NDIS_STATUS_FAILURE;
    host::NdisHost* host = host::require_ndis_host(kCall);
    if (host == nullptr) return NDIS_STATUS_FAILURE;
    if (NdisMiniportDriverHandle == nullptr || MiniportDriverCharacteristics == nullptr || RegistryPath == nullptr) {
        machine().violation(kCall, "null argument");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    *NdisMiniportDriverHandle = nullptr;
    // The driver object carries the host's Driver in HostContext. It is accepted only when the
    // host knows that Driver and that Driver points back at this same DRIVER_OBJECT, so an object
    // the host never handed to DriverEntry is refused with FAILURE.
    auto* driver = DriverObject != nullptr ? static_cast<host::Driver*>(DriverObject->HostContext) : nullptr;
    if (driver == nullptr || host->driver_from_handle(driver) != driver || driver->driver_object() != DriverObject) {
        machine().violation(kCall, "not the driver object the host handed to DriverEntry");
        return NDIS_STATUS_FAILURE;
    }
    return host::NdisCalls::register_driver(*driver, MiniportDriverContext, MiniportDriverCharacteristics,
                                            NdisMiniportDriverHandle);
}

void NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle) {
    constexpr const char* kCall = "NdisMDeregisterMiniportDriver";
    // Being void, this call ignores the IRQL result: a too-high IRQL is recorded and
    // deregistration still goes ahead. Only an unknown handle stops it.
    irql_at_most(kCall, PASSIVE_LEVEL);
    if (host::Driver* driver = host::require_driver(kCall, NdisMiniportDriverHandle))
        host::NdisCalls::deregister_driver(*driver);
}

NDIS_STATUS NdisSetOptionalHandlers(NDIS_HANDLE NdisHandle, NDIS_DRIVER_OPTIONAL_HANDLERS* OptionalHandlers) {
    constexpr const char* kCall = "NdisSetOptionalHandlers";
    if (!irql_at_most(kCall, PASSIVE_LEVEL)) return NDIS_STATUS_FAILURE;
    host::Driver* driver = host::require_driver(kCall, NdisHandle);
    // An unknown driver handle gives INVALID_PARAMETER, while a wrong IRQL or a missing host gives
    // FAILURE.
    if (driver == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    if (OptionalHandlers == nullptr) {
        machine().violation(kCall, "null handler block");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    return host::NdisCalls::set_optional_handlers(*driver, OptionalHandlers);
}

NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE MiniportAdapterHandle,
                                       NDIS_MINIPORT_ADAPTER_ATTRIBUTES* MiniportAttributes) {
    constexpr const char* kCall = "NdisMSetMiniportAttributes";
    if (!irql_at_most(kCall, PASSIVE_LEVEL)) return NDIS_STATUS_FAILURE;
    host::Adapter* adapter = host::require_adapter(kCall, MiniportAdapterHandle);
    if (adapter == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    if (MiniportAttributes == nullptr) {
        machine().violation(kCall, "null attributes");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // Argument checks come before the configured failure is consulted, so a bad argument is
    // reported as a violation even on a call chosen to fail. When machine().faults() picks this
    // call, its status is returned and no attributes are stored.
    if (auto failure = machine().faults().should_fail_call(kCall)) return *failure;
    host::NdisCalls::set_attributes(*adapter, MiniportAttributes);
    return NDIS_STATUS_SUCCESS;
}

// The pause, restart, reset and idle completions below share one shape. An IRQL above
// DISPATCH_LEVEL is reported by irql_at_most, but the result is not acted on. The completion
// reaches the host only for a known adapter handle.
void NdisMPauseComplete(NDIS_HANDLE MiniportAdapterHandle) {
    constexpr const char* kCall = "NdisMPauseComplete";
    irql_at_most(kCall, DISPATCH_LEVEL);
    if (host::Adapter* adapter = host::require_adapter(kCall, MiniportAdapterHandle))
        host::NdisCalls::pause_complete(*adapter);
}

void NdisMRestartComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status) {
    constexpr const char* kCall = "NdisMRestartComplete";
    irql_at_most(kCall, DISPATCH_LEVEL);
    if (host::Adapter* adapter = host::require_adapter(kCall, MiniportAdapterHandle))
        host::NdisCalls::restart_complete(*adapter, Status);
}

// Status and AddressingReset are passed to the host unchecked.
void NdisMResetComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status, BOOLEAN AddressingReset) {
    constexpr const char* kCall = "NdisMResetComplete";
    irql_at_most(kCall, DISPATCH_LEVEL);
    if (host::Adapter* adapter = host::require_adapter(kCall, MiniportAdapterHandle))
        host::NdisCalls::reset_complete(*adapter, Status, AddressingReset);
}

NDIS_STATUS NdisMRemoveMiniport(NDIS_HANDLE MiniportAdapterHandle) {
    constexpr const char* kCall = "NdisMRemoveMiniport";
    // Unlike the completions, this call returns a status. A wrong IRQL therefore aborts removal
    // with FAILURE, and an unknown handle gives INVALID_PARAMETER.
    if (!irql_at_most(kCall, DISPATCH_LEVEL)) return NDIS_STATUS_FAILURE;
    host::Adapter* adapter = host::require_adapter(kCall, MiniportAdapterHandle);
    if (adapter == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    host::NdisCalls::remove_miniport(*adapter);
    return NDIS_STATUS_SUCCESS;
}

void NdisMGetDeviceProperty(NDIS_HANDLE MiniportAdapterHandle, DEVICE_OBJECT** PhysicalDeviceObject,
                            DEVICE_OBJECT** FunctionalDeviceObject, DEVICE_OBJECT** NextDeviceObject,
                            CM_RESOURCE_LIST** AllocatedResources, CM_RESOURCE_LIST** AllocatedResourcesTranslated) {
    constexpr const char* kCall = "NdisMGetDeviceProperty";
    irql_at_most(kCall, PASSIVE_LEVEL);
    host::Adapter* adapter = host::require_adapter(kCall, MiniportAdapterHandle);
    // With no adapter, the three device-object outputs that are non-null are cleared so the caller
    // does not read leftover values. The two resource-list outputs are left as they were.
    if (adapter == nullptr) {
        for (DEVICE_OBJECT** out : {PhysicalDeviceObject, FunctionalDeviceObject, NextDeviceObject})
            if (out != nullptr) *out = nullptr;
        return;
    }
    host::NdisCalls::device_property(*adapter, PhysicalDeviceObject, FunctionalDeviceObject, NextDeviceObject,
                                     AllocatedResources, AllocatedResourcesTranslated);
}

// IdlePowerState goes to the host without a range check.
void NdisMIdleNotificationConfirm(NDIS_HANDLE MiniportAdapterHandle, NDIS_DEVICE_POWER_STATE IdlePowerState) {
    constexpr const char* kCall = "NdisMIdleNotificationConfirm";
    irql_at_most(kCall, DISPATCH_LEVEL);
    if (host::Adapter* adapter = host::require_adapter(kCall, MiniportAdapterHandle))
        host::NdisCalls::idle_confirm(*adapter, IdlePowerState);
}

void NdisMIdleNotificationComplete(NDIS_HANDLE MiniportAdapterHandle) {
    constexpr const char* kCall = "NdisMIdleNotificationComplete";
    irql_at_most(kCall, DISPATCH_LEVEL);
    if (host::Adapter* adapter = host::require_adapter(kCall, MiniportAdapterHandle))
        host::NdisCalls::idle_complete(*adapter);
}
