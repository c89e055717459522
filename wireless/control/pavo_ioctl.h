// Core requests of the OS side: the request block, its issue to the core, its completion and the class completions.
#pragma once

#include "control/pavo_api.h"
#include "core/cora.h"
#include "core/cora_ioctl.h"
#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;
struct pavo_priv;
struct NDIS_OID_REQUEST;

// A core request: the core's view first, then where the caller's callback finds the answer. In front of it, in the
// same block, the caller's callback and context; behind it the payload and 4 spare bytes.
struct pavo_ioctl_req {
    cora_ioctl_req core;
    PVOID result_buf;
    ULONG result_len;
    // The caller's count of a pended get, set at the completion to the bytes copied (0 unless success); it stays
    // the caller's, like the result buffer, until the callback runs.
    ULONG* presult_count;
};

// The payload's leading word and the rest of its record.
inline ULONG pavo_ioctl_sub_command(const pavo_ioctl_req* preq) {
    ULONG sub_command = 0;
    if (preq != nullptr && preq->core.payload != nullptr && preq->core.payload_len >= sizeof(ULONG)) {
        __builtin_memcpy(&sub_command, preq->core.payload, sizeof(sub_command));
    }
    return sub_command;
}

// Allocates a zeroed request with a payload of `length` bytes; *ppreq is null unless CORA_STATUS_SUCCESS.
cora_status pavo_alloc_ioctl_req(ULONG length, pavo_ioctl_req** ppreq);
cora_status pavo_set_ioctl_completion(pavo_ioctl_req* preq, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_set_ioctl_result_buffer(pavo_ioctl_req* preq, PVOID presult, ULONG length);
// Hands the request to the core. Only CORA_STATUS_PENDING gives the request away: the core completes it once,
// later; with any other answer the issuer still owns it and frees it (no callback runs).
cora_status pavo_issue_ioctl(pavo_priv* ppriv, pavo_ioctl_req* preq);
cora_status pavo_free_ioctl_req(pavo_ioctl_req* preq);

// The core's completion of a pending request (callback slot 9): the class completion, the caller's callback once,
// then the release. Runs in the core's main process (DISPATCH level); takes no lock.
cora_status pavo_ioctl_complete(pavo_adapter* ppavo, cora_ioctl_req* prequest, cora_status cstatus);
cora_status pavo_dispatch_ioctl_completion(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus);
// False when the core-request completion running on this processor was issued for an OID other than the pending
// one (a late or second completion): it must neither write into the pending OID nor complete it.
bool pavo_completion_owns_pending_oid(const pavo_adapter* ppavo);
// The OID request the core-request completion running on this processor was issued for; null outside one.
const NDIS_OID_REQUEST* pavo_completion_owner(const pavo_adapter* ppavo);

// One row of the class completion table.
using pavo_ioctl_class_completion = cora_status (*)(pavo_priv* ppriv, pavo_ioctl_req* preq, cora_status cstatus);
struct pavo_ioctl_completion_entry {
    ULONG req_id;
    pavo_ioctl_class_completion get_complete;
    pavo_ioctl_class_completion set_complete;
};
constexpr ULONG PAVO_IOCTL_COMPLETION_ROWS = 19;
extern const pavo_ioctl_completion_entry pavo_ioctl_completion_table[PAVO_IOCTL_COMPLETION_ROWS];

// Copies a finished host command's response (at most *plength bytes) and stores the count; the request's error word
// when it failed.
ULONG pavo_complete_host_cmd_oid(pavo_ioctl_req* preq, PVOID pbuffer, ULONG* plength);
// Stores a finished register read's value; the request's error word when it failed.
ULONG pavo_complete_reg_read_oid(pavo_ioctl_req* preq, ULONG* pvalue);
