// pavo_oid: operations on the pending-OID record, and the supported-OID list (the dispatch table comes later).
#include "control/pavo_oid.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_seam.h"
#include "platform/ndis_oid.h"

void pavo_clear_pending_oid(pavo_adapter* ppavo) { ppavo->pending_oid = pavo_pending_oid{}; }

bool pavo_is_oid_pending(const pavo_adapter* ppavo) { return ppavo != nullptr && ppavo->pending_oid.oid != 0; }

// Until the dispatch table exists the list holds OID_GEN_SUPPORTED_LIST alone, the one OID every list names.
cora_status pavo_get_supported_oid_list(NDIS_OID* poids, ULONG* pbyte_count) {
    pavo_seam_record("pavo_get_supported_oid_list", reinterpret_cast<ULONG_PTR>(poids),
                     pbyte_count != nullptr ? *pbyte_count : 0u);
    static constexpr NDIS_OID supported[] = {OID_GEN_SUPPORTED_LIST};
    constexpr ULONG size = sizeof(supported);
    if (pbyte_count == nullptr) return CORA_STATUS_INVAL;
    const ULONG given = *pbyte_count;
    *pbyte_count = size;
    if (given < size) return CORA_STATUS_NOMEM;
    if (poids == nullptr) return CORA_STATUS_FAULT;
    for (ULONG i = 0; i < size / sizeof(NDIS_OID); ++i) poids[i] = supported[i];
    return CORA_STATUS_SUCCESS;
}
