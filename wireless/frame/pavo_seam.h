// Stand-ins for services whose own code comes later: each records its call here and answers as a test tells it.
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;

struct pavo_seam_call {
    const char* name;
    ULONG_PTR args[4];
};

constexpr ULONG PAVO_SEAM_LOG_SIZE = 512;
constexpr ULONG PAVO_SEAM_RULES = 16;

// A pointer as an argument word.
inline ULONG_PTR pavo_seam_word(const void* p) { return reinterpret_cast<ULONG_PTR>(p); }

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
