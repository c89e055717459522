// OID request completion: exactly one completion per pended request, checked by the NDIS host.
#include "platform/ndis_oid.h"

#include "checks.h"
#include "host/ndis_calls.h"

void NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_OID_REQUEST* OidRequest, NDIS_STATUS Status) {
    constexpr const char* kCall = "NdisMOidRequestComplete";
    platform_checks::irql_at_most(kCall, DISPATCH_LEVEL);
    host::Adapter* adapter = host::require_adapter(kCall, MiniportAdapterHandle);
    if (adapter == nullptr) return;
    if (OidRequest == nullptr) {
        platform_checks::machine().violation(kCall, "null request");
        return;
    }
    host::NdisCalls::complete_oid(*adapter, OidRequest, Status);
}
