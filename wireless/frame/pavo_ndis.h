// Driver support on the NDIS side: overflow-checked 32-bit sums and the bug-check reason callback.
#pragma once

#include "core/cora_status.h"
#include "platform/bugcheck.h"
#include "platform/types.h"


// a + b into *presult; on overflow *presult is 0xFFFFFFFF and the result STATUS_INTEGER_OVERFLOW.
NTSTATUS pavo_ulong_add(ULONG a, ULONG b, ULONG* presult);
// Sums count values (at least two) into *psum; fewer values or an overflow fail with *psum 0.
cora_status pavo_ulong_sum_list(ULONG* psum, ULONG count, const ULONG* pvalues);

constexpr ULONG PAVO_BUGCHECK_RECORD_TAG = 0x67617442;  // "Btag" as it reads
extern KBUGCHECK_REASON_CALLBACK_RECORD* pavo_bugcheck_record;

NTSTATUS pavo_register_bugcheck_reason_callback();
NTSTATUS pavo_deregister_bugcheck_reason_callback();
void pavo_bugcheck_callback(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                            PVOID reason_specific_data, ULONG reason_specific_data_length);
