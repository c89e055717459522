// Seams of functions still to be built: each records its call and answers "nothing here yet" or a test's hook.
#pragma once

#include "platform/types.h"

struct AdapterContext;

using SeamHook = ULONG (*)(AdapterContext* ctx);

// Records a call of the named seam; returns the installed hook's answer, else default_result.
ULONG seam_call(const char* name, AdapterContext* ctx, ULONG default_result = 0);
// Records a call without consulting a hook (a seam that already failed on its own).
void seam_note(const char* name);

// Test controls.
void seam_install(const char* name, SeamHook hook);
void seam_reset();  // forgets every call and hook
ULONG seam_count(const char* name);
ULONG seam_total();
const char* seam_name(ULONG index);  // the index-th call, oldest first; null beyond the record

