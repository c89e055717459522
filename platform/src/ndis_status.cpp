// Status indications (deep-copied) and error-log entries, recorded by the NDIS host per adapter.
#include "platform/ndis_status.h"

#include <cstdarg>
#include <vector>

#include "checks.h"
#include "host/ndis_calls.h"

namespace {
// The most values one error-log entry takes. A larger count is reported and treated as zero.
constexpr ULONG kMaxErrorLogValues = 64;
}

// The IRQL check only reports a violation. The indication is still passed on whenever the handle
// names an adapter.
void NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS_INDICATION* StatusIndication) {
    constexpr const char* kCall = "NdisMIndicateStatusEx";
    platform_checks::irql_at_most(kCall, DISPATCH_LEVEL);
    if (host::Adapter* adapter = host::require_adapter(kCall, MiniportAdapterHandle))
        host::NdisCalls::indicate_status(*adapter, StatusIndication);
}

void NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode, ULONG NumberOfErrorValues, ...) {
    constexpr const char* kCall = "NdisWriteErrorLogEntry";
    platform_checks::irql_at_most(kCall, DISPATCH_LEVEL);
    host::Adapter* adapter = host::require_adapter(kCall, NdisAdapterHandle);
    if (adapter == nullptr) return;
    if (NumberOfErrorValues > kMaxErrorLogValues) {
        platform_checks::machine().violation(kCall, std::to_string(NumberOfErrorValues) + " values; at most " +
                                                        std::to_string(kMaxErrorLogValues) + " fit an entry");
        // With the count set to zero, no variadic arguments are read, and the entry is logged with
        // an empty value list.
        NumberOfErrorValues = 0;
    }
    std::vector<ULONG> values;
    va_list arguments;
    va_start(arguments, NumberOfErrorValues);
    // Values are read as ULONG in the order they were passed. The count is the only sign of how
    // many the caller supplied.
    for (ULONG i = 0; i < NumberOfErrorValues; ++i) values.push_back(va_arg(arguments, ULONG));
    va_end(arguments);
    host::NdisCalls::write_error_log(*adapter, ErrorCode, std::move(values));
}
