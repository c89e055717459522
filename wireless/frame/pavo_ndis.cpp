// pavo_ndis: overflow-checked sums that size variable NDIS buffers, and the crash-dump contribution.
#include "frame/pavo_ndis.h"

#include "frame/pavo_log.h"
#include "platform/pool.h"

static_assert(PAVO_BUGCHECK_RECORD_TAG == make_tag("Btag"));

KBUGCHECK_REASON_CALLBACK_RECORD* pavo_bugcheck_record = nullptr;

namespace {
// The component name the system shows for the secondary dump data.
UCHAR pavo_bugcheck_component[] = "tv_wlan";
}  // namespace

NTSTATUS pavo_ulong_add(ULONG a, ULONG b, ULONG* presult) {
    const ULONG sum = a + b;
    if (sum < a) {
        *presult = 0xFFFFFFFF;
        return STATUS_INTEGER_OVERFLOW;
    }
    *presult = sum;
    return STATUS_SUCCESS;
}

cora_status pavo_ulong_sum_list(ULONG* psum, ULONG count, const ULONG* pvalues) {
    if (psum == nullptr) {
        PAVO_LOG_E("Invalid parameter received. Returning cstatus: %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    *psum = 0;
    if (count < 2 || pvalues == nullptr) return CORA_STATUS_FAILURE;
    ULONG sum = pvalues[0];
    for (ULONG i = 1; i < count; ++i) {
        if (!NT_SUCCESS(pavo_ulong_add(sum, pvalues[i], &sum))) {
            PAVO_LOG_E("ULONG limit over flow occurred. Returning cstatus:%s\n",
                       pavo_cora_status_name(CORA_STATUS_FAILURE));
            return CORA_STATUS_FAILURE;
        }
    }
    *psum = sum;
    return CORA_STATUS_SUCCESS;
}

NTSTATUS pavo_register_bugcheck_reason_callback() {
    auto* record = static_cast<KBUGCHECK_REASON_CALLBACK_RECORD*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(KBUGCHECK_REASON_CALLBACK_RECORD), PAVO_BUGCHECK_RECORD_TAG));
    if (record == nullptr) {
        PAVO_LOG_E("Unable to allocate memory for bugcheck reason callback record\n");
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(record, sizeof(*record));
    record->State = 0;
    pavo_bugcheck_record = record;
    if (KeRegisterBugCheckReasonCallback(record, pavo_bugcheck_callback, KbCallbackSecondaryDumpData,
                                         pavo_bugcheck_component) == FALSE) {
        PAVO_LOG_E("Unable to Register BugCheckReasonCallback.\n");
        // Nothing is registered, and a failed load never calls the deregistration: the record goes now.
        pavo_bugcheck_record = nullptr;
        ExFreePoolWithTag(record, 0);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS pavo_deregister_bugcheck_reason_callback() {
    NTSTATUS status = STATUS_SUCCESS;
    KBUGCHECK_REASON_CALLBACK_RECORD* record = pavo_bugcheck_record;
    if (record != nullptr) {
        if (KeDeregisterBugCheckReasonCallback(record) == FALSE) {
            PAVO_LOG_E("Unable to DeRegister BugCheckReasonCallback.\n");
            status = STATUS_UNSUCCESSFUL;
        }
        pavo_bugcheck_record = nullptr;
        ExFreePoolWithTag(record, 0);
    }
    return status;
}

// Runs at crash time: takes no lock, allocates nothing and logs nothing.
void pavo_bugcheck_callback(KBUGCHECK_CALLBACK_REASON /*reason*/, KBUGCHECK_REASON_CALLBACK_RECORD* /*record*/,
                            PVOID reason_specific_data, ULONG reason_specific_data_length) {
    if (reason_specific_data == nullptr || reason_specific_data_length < sizeof(KBUGCHECK_SECONDARY_DUMP_DATA)) return;
    auto* dump = static_cast<KBUGCHECK_SECONDARY_DUMP_DATA*>(reason_specific_data);
    dump->Guid = PAVO_TRACE_CONTROL_GUID;
    dump->OutBuffer = nullptr;
    dump->OutBufferLength = 0;
}
