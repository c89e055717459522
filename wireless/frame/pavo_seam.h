// Stand-ins for services whose own code comes later: in the test build each records its call and answers as a test
// tells it; the driver image holds none of that.
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;

struct pavo_seam_call {
    const char* name;
    ULONG_PTR args[4];
};

// A pointer as an argument word.
[[gnu::always_inline]] inline ULONG_PTR pavo_seam_word(const void* p) { return reinterpret_cast<ULONG_PTR>(p); }

#if defined(PAVO_IMAGE_BUILD)
// The driver image: no call log and no answers set by tests. Each stand-in answers success; a module's open puts a
// placeholder context into its slot (so a failed open rolls back like a real one) and its close frees it.
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"

#define PAVO_STANDIN_INLINE [[gnu::always_inline]] inline
PAVO_STANDIN_INLINE void pavo_seam_record(const char*, ULONG_PTR = 0, ULONG_PTR = 0, ULONG_PTR = 0, ULONG_PTR = 0) {}
PAVO_STANDIN_INLINE cora_status pavo_seam_answer(const char*) { return CORA_STATUS_SUCCESS; }
PAVO_STANDIN_INLINE bool pavo_seam_values(const char*, ULONG (&values)[8]) {
    for (ULONG& value : values) value = 0;
    return false;
}
PAVO_STANDIN_INLINE cora_status pavo_seam_query(const char* name, ULONG (&values)[8]) {
    pavo_seam_values(name, values);
    return CORA_STATUS_SUCCESS;
}
PAVO_STANDIN_INLINE cora_status pavo_seam_module_open(pavo_adapter* ppavo, ULONG module_id, const char*) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    ULONG* pcontext = nullptr;
    cora_status cstatus = pavo_alloc_memory(sizeof(*pcontext), &pcontext, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    *pcontext = module_id;
    cstatus = pavo_set_module_handle(ppavo, module_id, pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) pavo_free_memory(pcontext);
    return cstatus;
}
PAVO_STANDIN_INLINE cora_status pavo_seam_module_close(pavo_adapter* ppavo, ULONG module_id, const char*) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    PVOID pcontext = nullptr;
    const cora_status cstatus = pavo_get_module_handle(ppavo, module_id, &pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pavo_set_module_handle(ppavo, module_id, PAVO_MODULE_HANDLE_EMPTY);
    pavo_free_memory(pcontext);
    return CORA_STATUS_SUCCESS;
}
#undef PAVO_STANDIN_INLINE
#else
constexpr ULONG PAVO_SEAM_LOG_SIZE = 512;
constexpr ULONG PAVO_SEAM_RULES = 16;
// Records a call of the seam `name` with up to four argument words.
void pavo_seam_record(const char* name, ULONG_PTR arg0 = 0, ULONG_PTR arg1 = 0, ULONG_PTR arg2 = 0,
                      ULONG_PTR arg3 = 0);
// What the seam answers: CORA_STATUS_SUCCESS unless a test set another status for it.
cora_status pavo_seam_answer(const char* name);
// Output words a query seam hands back; false (and zeros) when a test set none.
bool pavo_seam_values(const char* name, ULONG (&values)[8]);
// A query seam: its answer, and on success its output words (zeros when a test set none).
cora_status pavo_seam_query(const char* name, ULONG (&values)[8]);

// A module whose own code comes later. Open records the call and, unless a test set a failure for `name`, puts a
// small placeholder context into the module's slot; close records the call, empties the slot and frees the
// placeholder (CORA_STATUS_EMPTY when the slot was empty), then answers as a test set for `name`.
cora_status pavo_seam_module_open(pavo_adapter* ppavo, ULONG module_id, const char* name);
cora_status pavo_seam_module_close(pavo_adapter* ppavo, ULONG module_id, const char* name);

// For tests.
// The seam answers cstatus from the call after `calls_before` calls on (earlier calls answer success).
void pavo_seam_set_answer(const char* name, cora_status cstatus, ULONG calls_before = 0);
void pavo_seam_set_values(const char* name, const ULONG (&values)[8]);
ULONG pavo_seam_count(const char* name);
const pavo_seam_call* pavo_seam_last(const char* name);
ULONG pavo_seam_calls(const pavo_seam_call** pcalls);  // the calls in order (at most PAVO_SEAM_LOG_SIZE)
void pavo_seam_reset();
#endif
